# Reads back the run paths (DT_RUNPATH and DT_RPATH) of what a user runs:
# the build's own programs and library, and every ELF file a staged
# `cmake --install` of the build puts down. Each element must name a folder
# on its own: absolute, or from $ORIGIN. An empty element is the current
# folder to the loader, and a relative one is taken from it, so either would
# load whatever library lies where the user runs the program.
# Arguments: -DFILES=<file>|<file>... -DBUILD=<build folder> -DSTAGE=<empty folder to install into>
#            -DPROGRAM=<name of the installed program that must carry a run path>
cmake_minimum_required(VERSION 3.25)

set(bad "")
set(checked 0)
set(program_seen FALSE)

# Appends to `bad` every element of FILE's run paths that is not a folder
# of its own; counts the ELF files read.
function(check_elf file)
  unset(runpath)
  unset(rpath)
  unset(error)
  file(READ_ELF "${file}" RUNPATH runpath RPATH rpath CAPTURE_ERROR error)
  if(error)
    return()  # not an ELF file: a header, a script, a page of the manual
  endif()
  math(EXPR n "${checked} + 1")
  set(checked ${n} PARENT_SCOPE)
  foreach(kind RUNPATH RPATH)
    if(kind STREQUAL "RUNPATH")
      set(value "${runpath}")
    else()
      set(value "${rpath}")
    endif()
    if(NOT DEFINED value OR value STREQUAL "")
      continue()
    endif()
    get_filename_component(name "${file}" NAME)
    if(name STREQUAL PROGRAM)
      set(program_seen TRUE PARENT_SCOPE)
    endif()
    # READ_ELF gives the elements as a list; a text with ':' is split too.
    # foreach(IN LISTS) keeps the empty elements sought here.
    string(REPLACE ":" ";" elements "${value}")
    string(REPLACE ";" ":" shown "${value}")
    foreach(e IN LISTS elements)
      if(e STREQUAL "")
        list(APPEND bad "${file}: ${kind} [${shown}] has an empty element (the current folder)")
      elseif(NOT e MATCHES "^(/|\\$ORIGIN(/|$)|\\$\\{ORIGIN\\}(/|$))")
        list(APPEND bad "${file}: ${kind} [${shown}] has the relative element '${e}'")
      endif()
    endforeach()
  endforeach()
  set(bad "${bad}" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" files "${FILES}")
foreach(f IN LISTS files)
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "${f}: not built")
  endif()
  check_elf("${f}")
endforeach()
list(LENGTH files built)
if(NOT checked EQUAL built)
  message(FATAL_ERROR "only ${checked} of the ${built} built files could be read as ELF files")
endif()
if(NOT program_seen)
  message(FATAL_ERROR "the build's ${PROGRAM} carries no run path: it would not find the build's library")
endif()

file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${STAGE}"
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()
set(checked 0)
set(program_seen FALSE)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${STAGE}/*")
foreach(f IN LISTS staged)
  if(NOT IS_SYMLINK "${f}")
    check_elf("${f}")
  endif()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "the staged install in ${STAGE} holds no ELF file")
endif()
if(NOT program_seen)
  message(FATAL_ERROR "the installed ${PROGRAM} carries no run path: it would not find ../lib")
endif()
file(REMOVE_RECURSE "${STAGE}")

if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "run paths that load from the current folder:\n  ${text}")
endif()
message(STATUS "run paths of ${built} built and ${checked} installed ELF files: every element absolute or from $ORIGIN")
