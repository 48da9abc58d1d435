# Warnings are errors for the project's own code; third-party headers come in
# as system includes through their imported targets. Clang (the fuzz build)
# has no -Wshadow=local.
function(velloran_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor
    -Werror)
endfunction()
