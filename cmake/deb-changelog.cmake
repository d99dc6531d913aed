# Turns CHANGELOG.md into the package's Debian changelog, gzip-compressed.
# cmake -DIN=CHANGELOG.md -DOUT=changelog.gz -DPACKAGE=tarvex -DVERSION=x.y.z
#       -DMAINTAINER="Name <address>" -P deb-changelog.cmake
# CHANGELOG.md: "## VERSION - YYYY-MM-DD" headings, "- " items, continuation lines indented
# by two spaces. Anything else below the first heading is an error, so the file cannot
# drift into a form that converts to something else; the newest version must be VERSION.
cmake_minimum_required(VERSION 3.25)

set(kMaxLine 76)  # the Debian form indents two more, under the usual 80
set(kMonths Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(kDays Sun Mon Tue Wed Thu Fri Sat)
set(kMonthOffsets 0 3 2 5 0 3 5 1 4 6 2 4)

# Day of the week (0 = Sunday) of a Gregorian date.
function(weekday y m d out)
  if(m LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR i "${m} - 1")
  list(GET kMonthOffsets ${i} t)
  math(EXPR w "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${t} + ${d}) % 7")
  set(${out} ${w} PARENT_SCOPE)
endfunction()

file(READ "${IN}" text)
string(REPLACE ";" "\\;" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(result "")
set(trailer "")
set(first "")
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  string(LENGTH "${line}" len)
  if(line MATCHES "^## ([0-9][0-9A-Za-z.+~-]*) - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    set(version ${CMAKE_MATCH_1})
    set(y ${CMAKE_MATCH_2})
    math(EXPR m "1${CMAKE_MATCH_3} - 100")
    math(EXPR d "1${CMAKE_MATCH_4} - 100")
    if(m LESS 1 OR m GREATER 12 OR d LESS 1 OR d GREATER 31)
      message(FATAL_ERROR "${IN}:${number}: no such date")
    endif()
    if(first STREQUAL "")
      set(first ${version})
    endif()
    weekday(${y} ${m} ${d} w)
    list(GET kDays ${w} day)
    math(EXPR mi "${m} - 1")
    list(GET kMonths ${mi} month)
    string(APPEND result "${trailer}${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${MAINTAINER}  ${day}, ${CMAKE_MATCH_4} ${month} ${y} 00:00:00 +0000\n\n")
  elseif(first STREQUAL "")
    # The title and the notes above the first release are not part of it.
  elseif(line STREQUAL "")
  elseif(len GREATER kMaxLine)
    message(FATAL_ERROR "${IN}:${number}: longer than ${kMaxLine} characters")
  elseif(line MATCHES "^- (.+)$")
    string(APPEND result "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  ([^ ].*)$")
    string(APPEND result "    ${CMAKE_MATCH_1}\n")
  else()
    message(FATAL_ERROR "${IN}:${number}: neither a release heading, a \"- \" item nor its continuation")
  endif()
endforeach()

if(NOT first STREQUAL VERSION)
  message(FATAL_ERROR "${IN}: the newest release is \"${first}\", the project's version is ${VERSION}")
endif()
string(REGEX REPLACE "\n\n$" "\n" trailer "${trailer}")
string(APPEND result "${trailer}")

file(WRITE "${OUT}.txt" "${result}")
# -n: no name or time stamp, so the package is reproducible.
execute_process(COMMAND gzip -9nc "${OUT}.txt" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${OUT}.txt failed")
endif()
