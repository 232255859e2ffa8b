# Reads the tool's fixed texts from lib/text/messages.hpp, so that the unit's
# wrapper is made from the same bytes the tool prints, and the numbers it
# shares with the tool the same way. Each name given becomes a variable
# holding its text or its number; a text that is missing, empty, or holds a
# character the wrapper's quoting or awk's -v would change (a quote or a
# backslash), or a number that is not plain decimal digits, stops the
# configure step.
function(backup_rename_read_messages header)
  file(READ "${header}" source)
  foreach(name IN LISTS ARGN)
    if(source MATCHES
       "inline constexpr std::string_view ${name} =[ \t\r\n]*\"([^\"\\\\]*)\";")
      set(text "${CMAKE_MATCH_1}")
      if(text STREQUAL "" OR text MATCHES "'")
        message(FATAL_ERROR "${header}: ${name} is empty or holds a quote: \"${text}\"")
      endif()
    elseif(source MATCHES "inline constexpr std::size_t ${name} =[ \t\r\n]*([0-9]+);")
      set(text "${CMAKE_MATCH_1}")
    else()
      message(FATAL_ERROR
              "${header}: no text ${name} (one literal without escapes) nor number (decimal digits)")
    endif()
    set(${name} "${text}" PARENT_SCOPE)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
endfunction()
