# Fills a release folder (cmake/release.cmake):
#   cmake -DITEMS=<file naming one item a line> -DDEST=<folder>
#         [-DPYTHON=<python3> -DINTUNEWIN_PACKER=<make-intunewin> -DINTUNEWIN_WORK=<folder>] -P make-release.cmake
# Each item is NAME=SOURCE: the file or folder SOURCE copied to DEST/NAME (NAME may name a
# subfolder, as symbols/<file>); a line that starts with "?" names an item left out where SOURCE
# does not exist. With INTUNEWIN_PACKER, the folder's pd-update.exe is then wrapped alone into
# pd-update.intunewin (its folder INTUNEWIN_WORK/source, its content ZIP kept as
# INTUNEWIN_WORK/content.zip for the reproducibility check). SHA256SUMS then lists every file,
# sorted, as `sha256sum -c` reads it. The folder is emptied first, so that it holds this release
# alone; a folder that holds something but no SHA256SUMS is not a release folder and is refused.

# Every item first, so that a missing one leaves the folder as it was.
file(STRINGS "${ITEMS}" lines)
set(names "")
set(sources "")
foreach(line IN LISTS lines)
  set(optional FALSE)
  if(line MATCHES "^\\?(.*)")
    set(optional TRUE)
    set(line "${CMAKE_MATCH_1}")
  endif()
  if(NOT line MATCHES "^([^=]+)=(.+)$")
    message(FATAL_ERROR "Release item not NAME=SOURCE: ${line}")
  endif()
  if(EXISTS "${CMAKE_MATCH_2}")
    list(APPEND names "${CMAKE_MATCH_1}")
    list(APPEND sources "${CMAKE_MATCH_2}")
  elseif(NOT optional)
    message(FATAL_ERROR "Release item missing: ${CMAKE_MATCH_2}")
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
foreach(name source IN ZIP_LISTS names sources)
  if(IS_DIRECTORY "${source}")
    file(COPY "${source}/" DESTINATION "${DEST}/${name}")
  else()
    get_filename_component(folder "${DEST}/${name}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    configure_file("${source}" "${DEST}/${name}" COPYONLY)
  endif()
endforeach()

if(INTUNEWIN_PACKER)
  # The packer wraps a whole folder: one that holds pd-update.exe alone.
  file(REMOVE_RECURSE "${INTUNEWIN_WORK}")
  file(MAKE_DIRECTORY "${INTUNEWIN_WORK}/source")
  configure_file("${DEST}/pd-update.exe" "${INTUNEWIN_WORK}/source/pd-update.exe" COPYONLY)
  execute_process(
    COMMAND "${PYTHON}" "${INTUNEWIN_PACKER}" --source "${INTUNEWIN_WORK}/source" --setup-file pd-update.exe
            --output "${DEST}/pd-update.intunewin" --content-zip "${INTUNEWIN_WORK}/content.zip"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Making pd-update.intunewin failed (Python 3 with the cryptography module, "
      "Debian: python3-cryptography, makes it)")
  endif()
endif()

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
