# vl_library(NAME folder [DEPS ...]): one static library per source folder, made of every
# .cpp below it, so adding a module needs no edit here.
function(vl_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src /usr/include/stb)
    target_compile_options(${name} PRIVATE ${VL_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vl_test_binary(NAME folder DEPS ... [EXCLUDE subfolder...]): every .cpp of tests/<folder> in
# one GoogleTest binary, but for the subfolders named in EXCLUDE (which have binaries of their own).
function(vl_test_binary name folder)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  # Programs of their own (with a main) live in a subfolder named after them.
  list(FILTER sources EXCLUDE REGEX "/(golive|child)/")
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${folder}/${sub}/")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${VL_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  target_link_libraries(${name} PRIVATE vl_test_support ${ARG_DEPS} GTest::gmock)
  # Whole-engine runs pace themselves in real time: they run alone, so the machine's other
  # tests do not starve them.
  if("peer" IN_LIST ARG_LABELS)
    set(properties LABELS peer RUN_SERIAL TRUE)
  else()
    set(properties LABELS ${folder})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# vl_embed_files(TARGET NAME name FILES file...): compiles the files' bytes into TARGET and
# generates the header embedded/<name>.hpp with one accessor per file, in namespace vl::embedded:
# std::span<const uint8_t> <identifier>(), the identifier being the file name in lower case with
# every other character than a letter or digit turned into '_' (Archivo-Bold.ttf -> archivo_bold_ttf).
set(VL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)
function(vl_embed_files target)
  cmake_parse_arguments(ARG "" "NAME" "FILES" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(header ${out_dir}/${ARG_NAME}.hpp)
  set(source ${out_dir}/${ARG_NAME}.cpp)
  # The list goes through the command line joined by '|' (a ';' would split the argument).
  string(REPLACE ";" "|" joined "${ARG_FILES}")
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DNAME=${ARG_NAME} -DHEADER=${header} -DSOURCE=${source}
            -DFILES=${joined} -P ${VL_EMBED_SCRIPT}
    DEPENDS ${ARG_FILES} ${VL_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source} ${header})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()
