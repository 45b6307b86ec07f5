# zel_install_link(LINK TARGET COMPONENT): installs a symbolic link LINK that
# points at TARGET. Each is a path under the install prefix or an absolute
# one. As Debian asks, a link within one top-level folder holds the relative
# way to its target (so /usr can move), a link into another one (/usr to
# /etc) the absolute path.
function(zel_install_link link target component)
  zel_link_path(points_at "${link}" "${target}")
  if(IS_ABSOLUTE "${link}")
    set(installed "${link}")
  else()
    set(installed "\${CMAKE_INSTALL_PREFIX}/${link}")
  endif()
  install(CODE "
    set(link \"\$ENV{DESTDIR}${installed}\")
    get_filename_component(dir \"\${link}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${dir}\")
    message(STATUS \"Installing: \${link} -> ${points_at}\")
    file(CREATE_LINK \"${points_at}\" \"\${link}\" SYMBOLIC)
  " COMPONENT ${component})
endfunction()

# zel_link_path(OUT LINK TARGET): what a link LINK to TARGET holds, by the
# rule above.
function(zel_link_path out link target)
  foreach(path link target)
    if(IS_ABSOLUTE "${${path}}")
      set(${path}_full "${${path}}")
    else()
      set(${path}_full "${CMAKE_INSTALL_PREFIX}/${${path}}")
    endif()
    string(REGEX MATCH "^/[^/]*" ${path}_top "${${path}_full}")
  endforeach()
  if(link_top STREQUAL target_top)
    get_filename_component(link_dir "${link_full}" DIRECTORY)
    file(RELATIVE_PATH points_at "${link_dir}" "${target_full}")
  else()
    set(points_at "${target_full}")
  endif()
  set(${out} "${points_at}" PARENT_SCOPE)
endfunction()
