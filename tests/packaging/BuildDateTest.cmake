# The banner's build date is written as __DATE__ writes it, from
# SOURCE_DATE_EPOCH: cmake -DMODULE=cmake/ZelBuildDate.cmake -P this file.
include(${MODULE})
set(CMAKE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

# epoch, expected date: a day below 10 is padded with a blank; midnight UTC
# is still the day that begins; the last second of a year is in that year.
set(cases
  "1357430400" "Jan  6 2013"
  "1357516799" "Jan  6 2013"
  "1700000000" "Nov 14 2023"
  "1704067199" "Dec 31 2023"
  "951782400"  "Feb 29 2000")
set(failures 0)
while(cases)
  list(POP_FRONT cases epoch expected)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  zel_build_date(date)
  if(NOT date STREQUAL expected OR NOT ZEL_SOURCE_DATE_EPOCH STREQUAL epoch)
    message(SEND_ERROR "SOURCE_DATE_EPOCH=${epoch}: \"${date}\" (epoch ${ZEL_SOURCE_DATE_EPOCH}), expected \"${expected}\"")
    math(EXPR failures "${failures} + 1")
  endif()
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL epoch)
    message(SEND_ERROR "SOURCE_DATE_EPOCH was changed to \"$ENV{SOURCE_DATE_EPOCH}\"")
  endif()
endwhile()

# Unset, it is the date of the last commit.
unset(ENV{SOURCE_DATE_EPOCH})
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE commit_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND commit_epoch)
    zel_build_date(date)
    if(NOT ZEL_SOURCE_DATE_EPOCH STREQUAL commit_epoch)
      message(SEND_ERROR "without SOURCE_DATE_EPOCH: epoch ${ZEL_SOURCE_DATE_EPOCH}, last commit ${commit_epoch}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endif()

if(failures EQUAL 0)
  message(STATUS "every date as __DATE__ writes it")
endif()
