# Warnings are errors for the project's own code; third-party headers come in
# as system includes through their imported targets.
function(velloran_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Werror)
endfunction()
