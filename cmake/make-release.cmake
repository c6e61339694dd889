# Fills a release folder (cmake/release.cmake):
#   cmake -DITEMS=<file naming one file or folder a line> -DDEST=<folder> -P make-release.cmake
# Each file is copied under its name, each folder with its contents; a line that starts with "?"
# names an item left out where it does not exist. SHA256SUMS then lists every file, sorted, as
# `sha256sum -c` reads it. The folder is emptied first, so that it holds this release alone; a
# folder that holds something but no SHA256SUMS is not a release folder and is refused.

# Every item first, so that a missing one leaves the folder as it was.
file(STRINGS "${ITEMS}" lines)
set(items "")
foreach(item IN LISTS lines)
  if(item MATCHES "^\\?(.*)")
    if(EXISTS "${CMAKE_MATCH_1}")
      list(APPEND items "${CMAKE_MATCH_1}")
    endif()
  elseif(EXISTS "${item}")
    list(APPEND items "${item}")
  else()
    message(FATAL_ERROR "Release item missing: ${item}")
  endif()
endforeach()

if(EXISTS "${DEST}")
  file(GLOB present "${DEST}/*")
  if(present AND NOT EXISTS "${DEST}/SHA256SUMS")
    message(FATAL_ERROR "${DEST} holds files but no SHA256SUMS: not a release folder, left alone")
  endif()
  file(REMOVE_RECURSE "${DEST}")
endif()
file(MAKE_DIRECTORY "${DEST}")
# An empty SHA256SUMS until the end: a folder left half filled fails `sha256sum -c`.
file(WRITE "${DEST}/SHA256SUMS" "")
foreach(item IN LISTS items)
  file(COPY "${item}" DESTINATION "${DEST}")
endforeach()

file(GLOB_RECURSE files RELATIVE "${DEST}" "${DEST}/*")
list(REMOVE_ITEM files SHA256SUMS)
list(SORT files)
set(sums "")
foreach(file IN LISTS files)
  file(SHA256 "${DEST}/${file}" sum)
  string(APPEND sums "${sum}  ${file}\n")
endforeach()
file(WRITE "${DEST}/SHA256SUMS" "${sums}")
list(LENGTH files count)
message(STATUS "Release: ${count} files and SHA256SUMS in ${DEST}")
