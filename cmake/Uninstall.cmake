# Removes what an install wrote: every file and link its manifest lists,
# then the folders the manifest lists (those the install created, see
# InstallFolders.cmake), deepest first, each only if it is empty by then.
# A folder that was there before the install is not in the manifest and
# stays, as does a created one that has since received other files.
#
# Usage: cmake -D MANIFEST=install_manifest.txt -P Uninstall.cmake
# (the `uninstall` target runs it on the build tree's install_manifest.txt,
# which the last install of the tree wrote).

if(NOT DEFINED MANIFEST)
  message(FATAL_ERROR "Uninstall.cmake: give the manifest, -D MANIFEST=FILE")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Uninstall.cmake: no manifest ${MANIFEST}: nothing is known to be installed")
endif()
file(STRINGS "${MANIFEST}" entries)
set(folders "")
set(failed "")
foreach(entry IN LISTS entries)
  if(entry STREQUAL "")
    continue()
  elseif(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    list(APPEND folders "${entry}")
  elseif(EXISTS "${entry}" OR IS_SYMLINK "${entry}")
    message(STATUS "Removing: ${entry}")
    file(REMOVE "${entry}")
    if(EXISTS "${entry}" OR IS_SYMLINK "${entry}")
      list(APPEND failed "${entry}")
    endif()
  else()
    message(STATUS "Already gone: ${entry}")
  endif()
endforeach()

# In descending order a folder comes before every folder that contains it.
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
  file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
  if(left)
    message(STATUS "Keeping (not empty): ${folder}")
    continue()
  endif()
  # rmdir, which refuses a folder that is not empty, should something have
  # been put there since the look.
  message(STATUS "Removing folder: ${folder}")
  execute_process(COMMAND rmdir -- "${folder}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(APPEND failed "${folder}")
  endif()
endforeach()

if(failed)
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "Uninstall.cmake: could not remove\n  ${failed}")
endif()
