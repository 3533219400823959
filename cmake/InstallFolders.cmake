# Keeps a record of the folders an install creates, so that uninstalling
# (cmake/Uninstall.cmake) removes them again and no others.
#
# Run by `cmake --install` (and cpack), included from two install(CODE)
# rules of packaging/CMakeLists.txt with PT_FOLDERS_STEP set:
#   begin  before any file is copied, with PT_FOLDERS_DESTINATIONS the
#          folders the install writes into (relative to the prefix, or
#          absolute) and PT_FOLDERS_OLD_MANIFEST the manifest of the last
#          install of this build tree: notes each destination that does not
#          exist yet and each missing folder above it, up to the first that
#          exists;
#   end    after the last file is copied: adds those of the noted folders
#          that now exist to the install's manifest, after its files.
# A folder recorded by the last install into the same place stays recorded
# when a second install finds it already there, so installing twice and
# uninstalling once leaves nothing either. A folder that was there before
# the first install is never recorded, whether empty or not.

if(PT_FOLDERS_STEP STREQUAL "begin")
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(PT_FOLDERS_NEW "")
  foreach(destination IN LISTS PT_FOLDERS_DESTINATIONS)
    if(IS_ABSOLUTE "${destination}")
      set(folder "$ENV{DESTDIR}${destination}")
    else()
      set(folder "${root}/${destination}")
    endif()
    cmake_path(NORMAL_PATH folder)
    string(REGEX REPLACE "(.)/$" "\\1" folder "${folder}")
    while(NOT EXISTS "${folder}" AND NOT IS_SYMLINK "${folder}")
      list(APPEND PT_FOLDERS_NEW "${folder}")
      cmake_path(GET folder PARENT_PATH parent)
      if(parent STREQUAL folder)
        break()
      endif()
      set(folder "${parent}")
    endwhile()
  endforeach()
  if(EXISTS "${PT_FOLDERS_OLD_MANIFEST}")
    file(STRINGS "${PT_FOLDERS_OLD_MANIFEST}" old_entries)
    foreach(entry IN LISTS old_entries)
      if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
        list(APPEND PT_FOLDERS_NEW "${entry}")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES PT_FOLDERS_NEW)
elseif(PT_FOLDERS_STEP STREQUAL "end")
  # Only folders that hold something of this install: a folder of the old
  # manifest that this install leaves untouched (another prefix's) is not
  # this install's.
  foreach(folder IN LISTS PT_FOLDERS_NEW)
    if(NOT IS_DIRECTORY "${folder}")
      continue()
    endif()
    foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      cmake_path(IS_PREFIX folder "${file}" NORMALIZE inside)
      if(inside AND NOT file STREQUAL folder)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${folder}")
        break()
      endif()
    endforeach()
  endforeach()
else()
  message(FATAL_ERROR "InstallFolders.cmake: PT_FOLDERS_STEP is '${PT_FOLDERS_STEP}', not begin or end")
endif()
