# Include paths that show a target only what it may include (tests/layering checks the
# same rules in the sources). Every project header is named from the top of the tree
# ("host/host.h"); instead of the whole tree, a target's include path holds a folder of
# its own in the build tree with links to just the folders and files it may see.
#
#   varlo_include_view(<target> <PRIVATE|PUBLIC|INTERFACE> <path>...)
#
# Each <path> is a folder or file of the tree, named from its top. What a target links
# brings the views of its libraries with it (host/ brings the records).
function(varlo_include_view target scope)
  set(view ${CMAKE_BINARY_DIR}/include/${target})
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${path})
      message(FATAL_ERROR "varlo_include_view(${target}): no ${path} in the tree")
    endif()
    get_filename_component(parent ${view}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${view}/${path} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${view})
endfunction()
