# The PC models of a release (PD_PC_PRODUCT_NAMES, PD_PC_SKUS): checked once at configure time,
# since the launcher, the Intune body and the Configuration Manager script each carry them.

# Fails the configuration for a list entry the definitions could not carry as it stands: an
# empty one, one with blanks around it (the PCs' values are compared without them), or one
# with a tab, a line break or a "|".
function(pd_check_pc_models list what)
  foreach(model IN LISTS list)
    string(STRIP "${model}" stripped)
    if(model STREQUAL "" OR NOT stripped STREQUAL model)
      message(FATAL_ERROR "${what}: \"${model}\" is empty or has blanks around it")
    endif()
    string(LENGTH "${model}" length)
    if(length GREATER 64)
      message(FATAL_ERROR "${what}: \"${model}\" is longer than a firmware table's value (64 characters)")
    endif()
    if(model MATCHES "[\t\r\n|]")
      message(FATAL_ERROR "${what}: \"${model}\" holds a tab, a line break or a \"|\" (the lists' separator on the way to the definitions)")
    endif()
  endforeach()
endfunction()

# The list as the entries of a C++ braced list of string literals: "A", "B".
function(pd_pc_models_cxx list out)
  set(text "")
  foreach(model IN LISTS list)
    string(REPLACE "\\" "\\\\" model "${model}")
    string(REPLACE "\"" "\\\"" model "${model}")
    if(NOT text STREQUAL "")
      string(APPEND text ", ")
    endif()
    string(APPEND text "\"${model}\"")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
