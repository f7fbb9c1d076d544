# Run at the end of `cmake --install` (and so of CPack): writes the list of what this install laid out
# into its folder. The updater replaces, and its clean-up removes, only a folder that holds this list and
# nothing outside it, so a folder the user also keeps other things in is never swapped or deleted.
# Input: CMAKE_INSTALL_MANIFEST_FILES (every file installed so far), MZ_MANIFEST_NAME, MZ_MANIFEST_DIRS
# (folders the install lays out even when empty).
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(entries "")
foreach(dir IN LISTS MZ_MANIFEST_DIRS)
  list(APPEND entries "${dir}/")
endforeach()
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  foreach(prefix "${root}/" "${CMAKE_INSTALL_PREFIX}/")
    string(FIND "${file}" "${prefix}" at)
    if(at EQUAL 0)
      string(LENGTH "${prefix}" length)
      string(SUBSTRING "${file}" ${length} -1 relative)
      cmake_path(NORMAL_PATH relative) # "./name" for what is installed at the top
      list(APPEND entries "${relative}")
      # Each folder on the way is the install's too.
      get_filename_component(parent "${relative}" DIRECTORY)
      while(parent)
        list(APPEND entries "${parent}/")
        get_filename_component(parent "${parent}" DIRECTORY)
      endwhile()
      break()
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES entries)
list(SORT entries)
list(JOIN entries "\n" text)
file(WRITE "${root}/${MZ_MANIFEST_NAME}" "${MZ_MANIFEST_HEADER}\n${text}\n")
message(STATUS "Installing: ${root}/${MZ_MANIFEST_NAME}")
