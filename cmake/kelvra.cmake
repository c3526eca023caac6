# kelvra_library(NAME SOURCES ... DEPS ...): a package as a static library kelvra_NAME
function(kelvra_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kelvra_${name} STATIC ${A_SOURCES})
  target_include_directories(kelvra_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kelvra_${name} PUBLIC ${A_DEPS})
endfunction()

# kelvra_test(NAME SOURCES ... DEPS ...): one gtest binary, registered with CTest
function(kelvra_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT KELVRA_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "KELVRA_BUILD_BIN=${CMAKE_BINARY_DIR}/bin;KELVRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# kelvra_program(NAME SOURCES ... DEPS ...): an installed executable
function(kelvra_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# kelvra_require_dir(DIR): DIR (relative to the current source folder) holds a CMakeLists.txt, or
# the configure step stops naming it, rather than building fewer programs or tests.
function(kelvra_require_dir dir)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    message(FATAL_ERROR "${where}/CMakeLists.txt is missing: the build expects the folder ${where}.")
  endif()
endfunction()

# kelvra_require_program(VAR NAME...): finds a program the build or the tests run, or stops the
# configure step naming it.
function(kelvra_require_program var)
  find_program(${var} NAMES ${ARGN})
  if(NOT ${var})
    list(JOIN ARGN " or " names)
    message(FATAL_ERROR "${names} not found on PATH, and the build needs it (scripts/install-deps.sh installs it).")
  endif()
endfunction()
