# Checks a built product library the way a host and a reviewer would see it:
#   - it exports exactly PCI_Status, RunStream, StopStream, TransferringData;
#   - (Windows) it imports system DLLs only;
#   - it carries no static initialiser of its own (nothing runs at load).
# Arguments: -DLIB=<file> -DKIND=windows|linux -DOBJDUMP=<tool> -DNM=<tool>
#            -DOWN=<archive>|<archive>... (the libraries the product is made of)
cmake_minimum_required(VERSION 3.25)

set(expected_exports PCI_Status RunStream StopStream TransferringData)

function(fail msg)
  message(FATAL_ERROR "${LIB}: ${msg}")
endfunction()

if(KIND STREQUAL "windows")
  execute_process(COMMAND ${OBJDUMP} -p ${LIB} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("objdump failed")
  endif()
  # Export names follow a line that holds only the "[Ordinal/Name Pointer]
  # Table" heading, as lines "[   n] name".
  string(REGEX MATCH "\n\\[(Ordinal/Name Pointer|Name Pointer/Ordinal)\\] Table\n(([ \t]*\\[[ 0-9]+\\] [^\n]*\n)*)" table "${dump}")
  set(lines "${CMAKE_MATCH_2}")
  # Brackets would upset CMake's list splitting: drop the "[   n] " prefixes.
  string(REGEX REPLACE "[ \t]*\\[[ 0-9]+\\] " "" lines "${lines}")
  string(REGEX MATCHALL "[A-Za-z_0-9@]+" exports "${lines}")
  list(SORT exports)
  if(NOT exports STREQUAL expected_exports)
    fail("exports are [${exports}], expected [${expected_exports}]")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  set(allowed "KERNEL32.dll;SETUPAPI.dll;msvcrt.dll")
  foreach(i ${imports})
    string(REGEX REPLACE "DLL Name: " "" dll "${i}")
    string(STRIP "${dll}" dll)
    string(TOUPPER "${dll}" upper)
    set(ok FALSE)
    foreach(a ${allowed})
      string(TOUPPER "${a}" ua)
      if(upper STREQUAL ua)
        set(ok TRUE)
      endif()
    endforeach()
    if(upper MATCHES "^API-MS-WIN-CRT-")
      set(ok TRUE)
    endif()
    if(NOT ok)
      fail("imports ${dll}, which is not a system DLL")
    endif()
  endforeach()
  message(STATUS "imports: ${imports}")
else()
  execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("nm failed")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [TDBRVWiu] [^\n]+" rows "${dump}")
  set(exports "")
  foreach(r ${rows})
    string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" n "${r}")
    list(APPEND exports ${n})
  endforeach()
  list(SORT exports)
  if(NOT exports STREQUAL expected_exports)
    fail("exports are [${exports}], expected [${expected_exports}]")
  endif()
endif()

# A static initialiser of our own shows as a _GLOBAL__sub_I_ function in one
# of the libraries built from our sources. The linked DLL also carries the
# C++ runtime's own initialisers (libstdc++ is linked in statically), which
# are the runtime's and not ours, so the check reads our archives instead.
string(REPLACE "|" ";" own_archives "${OWN}")
foreach(archive ${own_archives})
  execute_process(COMMAND ${NM} ${archive} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    fail("nm failed on ${archive}")
  endif()
  string(REGEX MATCHALL "_GLOBAL__sub_I_[A-Za-z0-9_.]+" initialisers "${symbols}")
  if(initialisers)
    fail("runs code at load: ${initialisers} in ${archive}")
  endif()
endforeach()
message(STATUS "${LIB}: exports ${exports}")
