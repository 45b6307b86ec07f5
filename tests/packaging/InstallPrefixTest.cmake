# An install into a prefix writes nothing outside it, and what it writes
# there works: `cmake --install BUILD --prefix PREFIX` run as an ordinary
# user, into a scratch folder.
#   cmake -DBUILD_DIR=<build folder> -DPROGRAM_DIR=<ZEL_PROGRAM_DIR>
#         -DCONFIG_DIR=<ZEL_CONFIG_INSTALL_DIR> -DRULES_DIR=<ZEL_UDEV_RULES_DIR>
#         -P InstallPrefixTest.cmake
# The user is a user id without an account: it owns no file before the
# install, so every file it owns afterwards is one the install made, and it
# may write only where everyone may (the folders of kWorldWritable), in the
# scratch folder it is given, and in the install's record in the build
# folder (install_manifest.txt, which cmake writes on every install). Taking
# that id needs root; other users get the test skipped.
cmake_minimum_required(VERSION 3.25)
set(kWorldWritable /tmp /var/tmp /dev/shm /run/lock)

# Ends the test, leaving nothing behind.
macro(fail text)
  if(scratch)
    file(REMOVE_RECURSE ${scratch})
  endif()
  message(FATAL_ERROR "${text}")
endmacro()

if(IS_ABSOLUTE "${CONFIG_DIR}" OR IS_ABSOLUTE "${RULES_DIR}")
  message("SKIPPED: this build installs into absolute folders, as it was asked to")
  return()
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE own_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(SETPRIV setpriv)
if(NOT own_uid STREQUAL "0" OR NOT SETPRIV)
  message("SKIPPED: taking the id of an ordinary user needs root and setpriv")
  return()
endif()

# A user id and group id that no account and no file has, drawn at random
# so that two runs at once (of two build folders) do not share it.
string(RANDOM LENGTH 6 ALPHABET 0123456789 uid)
string(PREPEND uid 2)
while(TRUE)
  execute_process(COMMAND getent passwd ${uid} RESULT_VARIABLE no_user OUTPUT_QUIET)
  execute_process(COMMAND getent group ${uid} RESULT_VARIABLE no_group OUTPUT_QUIET)
  execute_process(COMMAND find ${kWorldWritable} -xdev -uid ${uid} -print -quit
    OUTPUT_VARIABLE owned ERROR_QUIET)
  if(no_user AND no_group AND owned STREQUAL "")
    break()
  endif()
  math(EXPR uid "${uid} + 1")
endwhile()

# A user that cannot reach the build folder cannot install from it.
set(as_user ${SETPRIV} --reuid=${uid} --regid=${uid} --clear-groups)
execute_process(COMMAND ${as_user} test -r ${BUILD_DIR}/cmake_install.cmake RESULT_VARIABLE unreachable)
if(unreachable)
  message("SKIPPED: an ordinary user cannot read ${BUILD_DIR}")
  return()
endif()

string(RANDOM LENGTH 8 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 tag)
set(scratch /tmp/zel-install-test-${tag})
set(prefix ${scratch}/prefix)
file(MAKE_DIRECTORY ${scratch}/home)
execute_process(COMMAND chown -R ${uid}:${uid} ${scratch})
set(manifest ${BUILD_DIR}/install_manifest.txt)
set(had_manifest FALSE)
if(EXISTS ${manifest})
  set(had_manifest TRUE)
endif()
file(TOUCH ${manifest})
execute_process(COMMAND chown ${uid}:${uid} ${manifest})

execute_process(
  COMMAND ${as_user} env -i HOME=${scratch}/home PATH=/usr/bin:/bin
          ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE install_status OUTPUT_VARIABLE install_out ERROR_VARIABLE install_err)
execute_process(COMMAND find ${kWorldWritable} ${BUILD_DIR} -xdev -uid ${uid}
  OUTPUT_VARIABLE owned ERROR_QUIET)
file(READ ${manifest} installed)
if(had_manifest)
  execute_process(COMMAND chown 0:0 ${manifest})
else()
  file(REMOVE ${manifest})
endif()

if(NOT install_status EQUAL 0)
  fail("the install into ${prefix} as user id ${uid} failed (${install_status}):\n${install_out}\n${install_err}")
endif()
# What the user owns afterwards: the record, the scratch folder and its
# empty home folder, and the prefix with what the install put there.
string(REPLACE "\n" ";" owned "${owned}")
foreach(path IN LISTS owned)
  if(path AND NOT path STREQUAL manifest AND NOT path STREQUAL scratch AND NOT path STREQUAL "${scratch}/home"
     AND NOT path MATCHES "^${prefix}(/|$)")
    fail("the install wrote ${path}, outside ${prefix}")
  endif()
endforeach()
# Every file and link the install names.
string(REGEX MATCHALL "Installing: [^\n]*" lines "${install_out}")
string(REPLACE "\n" ";" installed "${installed}")
foreach(line IN LISTS lines installed)
  string(REGEX REPLACE "^Installing: " "" path "${line}")
  if(path AND NOT path MATCHES "^${prefix}/")
    fail("the install names ${path}, outside ${prefix}")
  endif()
endforeach()

# The installed programs find their configuration through the links of the
# program folder, which lead into the prefix.
set(program_dir ${prefix}/${PROGRAM_DIR})
foreach(name ZelDfuTool.ini zel.dat)
  file(REAL_PATH ${program_dir}/${name} target)
  if(NOT target STREQUAL "${prefix}/${CONFIG_DIR}/${name}" OR NOT EXISTS ${target})
    fail("${program_dir}/${name} leads to ${target}, not to ${prefix}/${CONFIG_DIR}/${name}")
  endif()
endforeach()
execute_process(COMMAND ${as_user} ${program_dir}/zel-config-export udev-rules ${program_dir}
  RESULT_VARIABLE export_status OUTPUT_VARIABLE rules ERROR_VARIABLE export_err)
file(READ ${prefix}/${RULES_DIR}/70-zel-hid.rules installed_rules)
if(NOT export_status EQUAL 0 OR NOT rules STREQUAL installed_rules)
  fail("the installed configuration does not give the installed udev rules: ${export_err}")
endif()

# No link of the install leads nowhere, but those of the program folder to
# the maker's boot files, which the administrator copies into place.
execute_process(COMMAND find ${prefix} -xtype l OUTPUT_VARIABLE dangling)
string(REPLACE "\n" ";" dangling "${dangling}")
foreach(link IN LISTS dangling)
  if(NOT link)
    continue()
  endif()
  get_filename_component(folder "${link}" DIRECTORY)
  if(NOT (folder STREQUAL program_dir AND link MATCHES "\\.bin$"))
    fail("${link} leads nowhere")
  endif()
endforeach()
# The shipped configuration never makes the tools drive simulated devices.
file(READ ${prefix}/${CONFIG_DIR}/ZelDfuTool.ini shipped_config)
string(TOLOWER "${shipped_config}" shipped_config)
if(shipped_config MATCHES "(^|\n)[ \t]*\\[simulator")
  fail("the shipped ZelDfuTool.ini holds a [Simulator] section")
endif()
if(NOT EXISTS ${prefix}/share/bash-completion/completions/zel-fwtool)
  fail("no bash completion for zel-fwtool under ${prefix}/share/bash-completion/completions")
endif()

file(REMOVE_RECURSE ${scratch})
list(LENGTH lines count)
message(STATUS "${count} files and links installed under ${prefix} by user id ${uid}, nothing outside")
