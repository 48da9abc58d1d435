# One static library per area of src/, with the direction of its includes
# enforced.
#
#   velloran_area(<dir> [TARGET <name>] [FILES <files>... | MATCHING <glob>] [USES <dirs>...]
#                 [LINKS <targets>...] [PRIVATE_LINKS <targets>...])
#
# <dir> is the area's folder under src/ ("util", "sql/postgres"); the library
# is velloran_<dir> with "/" as "_" unless TARGET names it. FILES are the
# library's own .cpp and .hpp files, by default every one in the folder (a
# folder that holds two libraries lists each one's files, or names them by a
# pattern such as "tds_*"). USES names the
# areas whose headers these files may include; each must have been declared
# before, so the arrows between areas can only point one way, and each is
# linked. A folder declared twice links its later library: declare a
# folder's lower library first.
#
# Every build checks the files: an #include "<area>/..." of an area that is
# neither the library's own folder nor one it USES fails the build.

set(VELLORAN_AREA_CHECK ${CMAKE_CURRENT_LIST_DIR}/CheckAreaIncludes.cmake)

function(velloran_area dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TARGET;MATCHING" "FILES;USES;LINKS;PRIVATE_LINKS")
  if(arg_TARGET)
    set(target ${arg_TARGET})
  else()
    string(REPLACE "/" "_" target "velloran_${dir}")
  endif()
  set(folder ${PROJECT_SOURCE_DIR}/src/${dir})
  if(arg_FILES)
    list(TRANSFORM arg_FILES PREPEND ${folder}/ OUTPUT_VARIABLE files)
  elseif(arg_MATCHING)
    file(GLOB files CONFIGURE_DEPENDS ${folder}/${arg_MATCHING}.cpp ${folder}/${arg_MATCHING}.hpp)
  else()
    file(GLOB files CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.hpp)
  endif()
  set(sources ${files})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")

  set(links "")
  foreach(used IN LISTS arg_USES)
    get_property(used_target GLOBAL PROPERTY VELLORAN_AREA_${used})
    if(NOT used_target)
      message(FATAL_ERROR "Area ${dir} uses ${used}, which is not declared before it: areas are declared "
        "bottom-up so that no two of them depend on each other.")
    endif()
    list(APPEND links ${used_target})
  endforeach()

  if(sources)
    add_library(${target} STATIC ${sources})
    set(scope PUBLIC)
    velloran_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} ${scope} ${links} ${arg_LINKS})
  if(arg_PRIVATE_LINKS)
    target_link_libraries(${target} PRIVATE ${arg_PRIVATE_LINKS})
  endif()
  set_property(GLOBAL PROPERTY VELLORAN_AREA_${dir} ${target})

  # The include check, run again whenever one of the files changes.
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DAREA=${dir}" "-DUSES=${arg_USES}" "-DFILES=${files}" "-DSTAMP=${stamp}"
            -P ${VELLORAN_AREA_CHECK}
    DEPENDS ${files} ${VELLORAN_AREA_CHECK}
    COMMENT "Checking the includes of ${target}" VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()
