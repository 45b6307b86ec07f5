# The Debian packages, made by `cpack -G DEB` in a build configured with
# CMAKE_INSTALL_PREFIX=/usr (scripts/package does both):
#   libzelhidapi0     the device library
#   libzelhidapi-dev  its header, pkg-config file and CMake package
#   zel-fwtool        the tools, their configuration, udev rules, man pages
#                     and the example for the simulated device
#   zel-fwupd         the launcher, on its own because it pulls in Qt
# Dependencies on other packages come from dpkg-shlibdeps, those between
# these packages from the components below. Two builds of one commit give the
# same packages: every date comes from ZEL_SOURCE_DATE_EPOCH, which
# scripts/package also hands to cpack as SOURCE_DATE_EPOCH.
set(ZEL_PACKAGE_MAINTAINER "ZEL firmware tools maintainers <maintainers@zel-fwtool.org>"
  CACHE STRING "Maintainer of the Debian packages")

set(deb_source_name zel-fwtool)
set(deb_packages libzelhidapi0 libzelhidapi-dev zel-fwtool)
set(deb_components Library Development Tools)
if(TARGET ZelFwUpd)
  list(APPEND deb_packages zel-fwupd)
  list(APPEND deb_components Launcher)
endif()

# Every package carries the copyright file and the changelog, as Debian asks.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${ZEL_SOURCE_DATE_EPOCH}")
string(TIMESTAMP ZEL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
  COMMAND sh -c "gzip -9nc \"$1\" > \"$1.gz\"" sh ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(zel-package-docs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
foreach(package component IN ZIP_LISTS deb_packages deb_components)
  install(FILES debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/debian/${package}.lintian-overrides)
    install(FILES debian/${package}.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
      RENAME ${package} COMPONENT ${component})
  endif()
endforeach()

# Files under /etc are the administrator's: dpkg keeps their changes.
set(tools_control ${CMAKE_CURRENT_BINARY_DIR}/debian/zel-fwtool)
set(conffiles ${ZEL_SYSTEM_CONFIG_DIR}/ZelDfuTool.ini ${ZEL_SYSTEM_CONFIG_DIR}/zel.dat)
foreach(file ${shipped_boot_files})
  get_filename_component(name ${file} NAME)
  list(APPEND conffiles ${ZEL_SYSTEM_CONFIG_DIR}/${name})
endforeach()
list(JOIN conffiles "\n" conffiles)
file(WRITE ${tools_control}/conffiles "${conffiles}\n")
file(COPY debian/postinst debian/postrm DESTINATION ${tools_control})
# The library lets dpkg run ldconfig through its trigger. Naming a postinst
# and postrm that do not exist keeps CPack from writing ones that call
# ldconfig themselves: it skips missing files.
set(library_control ${CMAKE_CURRENT_BINARY_DIR}/debian/libzelhidapi0)
configure_file(debian/libzelhidapi0.triggers ${library_control}/triggers COPYONLY)
set(launcher_control ${CMAKE_CURRENT_BINARY_DIR}/debian/zel-fwupd)
file(WRITE ${launcher_control}/conffiles "${ZEL_SYSTEM_CONFIG_DIR}/ZelFwUpd.ini\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${deb_source_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZEL firmware tools")
set(CPACK_PACKAGE_CONTACT "${ZEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Destinations outside the prefix (/etc, udev's folder) land in the package,
# never on the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${deb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${deb_source_name})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs need the library of libzelhidapi0, which dpkg-shlibdeps finds
# in the build; that dependency comes from the components below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libzelhidapi0)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${library_control}/triggers ${library_control}/none/postinst ${library_control}/none/postrm)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "library for USB devices updated through HID reports
ZelHidApi finds USB devices that take vendor commands in HID reports on the
Linux USB tree, identifies them, switches them between their normal mode and
their firmware-update (DFU) mode, finds them again on their hub port after
each switch, and offers register, flash, UART and touch operations.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzelhidapi-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Library)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "library for USB devices updated through HID reports - development files
The header of the ZelHidApi device library, its pkg-config file (ZelHidApi)
and its CMake package: find_package(ZelHidApi) gives the imported target
ZelHidApi::ZelHidApi.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zel-fwtool)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS Library)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
  ${tools_control}/conffiles ${tools_control}/postinst ${tools_control}/postrm)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "firmware update tools for USB devices updated through HID reports
zel-fwtool lists the USB devices that take vendor commands in HID reports,
downloads a firmware image into the SPI flash of one or of every one of
them (in parallel), or uploads the flash into a file, with progress and
hints on the terminal. ZelFwTool does the same with the fixed command line
and exit codes that the launcher and older scripts rely on. zel-flash-table
makes the encrypted flash chip table the tools read. The package holds the
tools' configuration in /etc/zel-fwtool, udev rules that let the user at the
seat reach the devices, and an example for trying the tools on a simulated
device.")

if(TARGET ZelFwUpd)
  set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME zel-fwupd)
  set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_LAUNCHER_DEPENDS Tools)
  set(CPACK_DEBIAN_LAUNCHER_PACKAGE_CONTROL_EXTRA ${launcher_control}/conffiles)
  set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION "windowed firmware update launcher for USB devices updated through HID reports
ZelFwUpd puts the firmware image named in its configuration onto the
connected device by running ZelFwTool, and shows the outcome in a message
box.")
endif()

include(CPack)
