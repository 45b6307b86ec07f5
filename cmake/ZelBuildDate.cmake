# ZEL_BUILD_DATE: the date the firmware tool's banner shows, written as the
# compiler writes __DATE__ ("Jan  6 2013").
#
# It is SOURCE_DATE_EPOCH when that is set, else the date of the last commit,
# so that two builds of one commit are the same; outside a git checkout it is
# the day of the build. The date is taken when the project is configured; a
# new commit makes the build configure again.
function(zel_build_date out)
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(epoch STREQUAL "")
    find_package(Git QUIET)
    if(GIT_FOUND)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --absolute-git-dir
        OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(git_dir AND EXISTS "${git_dir}/logs/HEAD" AND NOT CMAKE_SCRIPT_MODE_FILE)
        set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/logs/HEAD")
      endif()
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    string(TIMESTAMP epoch "%s" UTC)
  endif()
  # string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH when it is set.
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP month "%m" UTC)
  string(TIMESTAMP day "%d" UTC)
  string(TIMESTAMP year "%Y" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  set(names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  math(EXPR index "${month} - 1")
  list(GET names ${index} month_name)
  math(EXPR day "${day}")  # no leading zero: __DATE__ pads the day with a blank
  if(day LESS 10)
    set(day " ${day}")
  endif()
  set(${out} "${month_name} ${day} ${year}" PARENT_SCOPE)
  set(ZEL_SOURCE_DATE_EPOCH "${epoch}" PARENT_SCOPE)
endfunction()
