# The fuzz build (VELLORAN_FUZZ): libFuzzer executables for the decoders of
# outside input, in a build folder of their own, compiled with Clang 16 or
# newer. tools/dev/fuzz.sh configures it (build-fuzz/), builds the targets and
# runs them.
#
# Every library of the tree is compiled with the fuzzer's coverage hooks,
# AddressSanitizer and UndefinedBehaviorSanitizer (any sanitizer report ends
# the run as a crash); only the fuzz executables link libFuzzer itself.
#
#   velloran_fuzz_target(name source... [LINK library...] [DICT file])
#
# adds the executable fuzz_<name> (in build-fuzz/fuzz/) from the sources,
# linked with the libraries; its seed corpus is the folder fuzz/corpus/<name>/
# and DICT names a libFuzzer dictionary beside the sources. The target is
# listed in build-fuzz/fuzz-targets.txt, from which tools/dev/fuzz.sh runs
# it; nothing else needs to change to add one.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "VELLORAN_FUZZ needs Clang 16 or newer (CXX=clang++-16), not "
                      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}.")
endif()

# libstdc++ 12 declares std::expected (and the constexpr std::variant) only
# when __cpp_concepts is 202002L. Clang 16 to 18 implement what those headers
# need (conditionally trivial special members) but still announce 201907L, so
# the fuzz build announces the value itself. Clang 19 and later announce it.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

add_custom_target(velloran_fuzz)
set_property(GLOBAL PROPERTY VELLORAN_FUZZ_TARGETS "")

function(velloran_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DICT" "LINK")
  set(target fuzz_${name})
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${arg_LINK})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  velloran_warnings(${target})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(velloran_fuzz ${target})
  set(dict "")
  if(arg_DICT)
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${arg_DICT})
  endif()
  # One line per target: name, executable, seed corpus, dictionary (or "-").
  if(NOT dict)
    set(dict "-")
  endif()
  set_property(GLOBAL APPEND PROPERTY VELLORAN_FUZZ_TARGETS
    "${name}\t$<TARGET_FILE:${target}>\t${CMAKE_SOURCE_DIR}/fuzz/corpus/${name}\t${dict}")
endfunction()

# Writes the list of targets once every folder has added its own.
function(velloran_fuzz_write_list)
  get_property(lines GLOBAL PROPERTY VELLORAN_FUZZ_TARGETS)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${text}\n")
endfunction()
