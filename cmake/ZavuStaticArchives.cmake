# zavu_link_static_archives(<target> <imported-library>...)
#
# Links <target> with the static archive installed beside each imported
# shared library (libcrypto.a beside libcrypto.so), where there is one, in
# the library's place on the link line: every shared library a program loads
# costs each start its mapping, relocations and symbol lookups, which for a
# command that runs for a millisecond is most of its time. Only <target> is
# linked so; the libraries and their installed package keep the shared ones.
#
# The archive goes in front of the shared library, which <target> must link
# with --as-needed: the archive then defines every symbol, and the shared
# library is left out of the program's list. Extra link items an archive
# needs (the shared libraries its own dependencies are) are given as
# ZAVU_ARCHIVE_EXTRA_<name>, <name> being the imported target's name with
# "::" as "__" (ZAVU_ARCHIVE_EXTRA_LevelDB__leveldb); an archive whose extra
# items are not found (a -NOTFOUND among them) is not used.
#
# Sets ZAVU_STATIC_ARCHIVES in the caller to the archives used.
function(zavu_link_static_archives target)
  set(used "")
  foreach(library IN LISTS ARGN)
    get_target_property(location ${library} IMPORTED_LOCATION)
    if(NOT location)
      continue()
    endif()
    string(REGEX REPLACE "\\.so(\\.[0-9.]+)?$" ".a" archive "${location}")
    string(MAKE_C_IDENTIFIER "${library}" name)
    set(extra "${ZAVU_ARCHIVE_EXTRA_${name}}")
    if(archive STREQUAL location OR NOT EXISTS "${archive}" OR extra MATCHES "NOTFOUND")
      continue()
    endif()
    string(TOUPPER "ZAVU_ARCHIVE_${name}" feature)
    # Passed to the linker as one word, in this place.
    list(PREPEND extra "${archive}")
    list(JOIN extra "," inputs)
    set(CMAKE_CXX_LINK_LIBRARY_USING_${feature} "LINKER:${inputs} <LIBRARY>" PARENT_SCOPE)
    set(CMAKE_CXX_LINK_LIBRARY_USING_${feature}_SUPPORTED TRUE PARENT_SCOPE)
    set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE_${library} ${feature})
    list(APPEND used "${archive}")
  endforeach()
  set(ZAVU_STATIC_ARCHIVES "${used}" PARENT_SCOPE)
endfunction()
