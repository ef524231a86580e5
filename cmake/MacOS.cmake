# What a Mac gives the build in place of platform/: the real frameworks, the real libASPL and the
# signing of what we ship. Included from the top-level CMakeLists only when APPLE.

# libASPL, pinned to v3.1.2: an installed copy when find_package finds one of that version, else
# the public repository at the commit of that tag (a full clone: its CMakeLists reads its version
# from `git describe`).
set(KORVALEN_LIBASPL_REPOSITORY "https://github.com/gavv/libASPL.git" CACHE STRING
  "Where FetchContent gets libASPL when no installed copy is found")
set(KORVALEN_LIBASPL_COMMIT "47f688ed6bb637ab8b7f4b36864734b2b1f69b6b" CACHE STRING
  "libASPL commit to build (tag v3.1.2)")

function(korvalen_find_libaspl)
  find_package(libASPL 3.1.2 EXACT CONFIG QUIET)
  if(TARGET aspl::libASPL)
    add_library(aspl INTERFACE)
    target_link_libraries(aspl INTERFACE aspl::libASPL)
    message(STATUS "libASPL: installed copy ${libASPL_DIR}")
    return()
  endif()
  include(FetchContent)
  FetchContent_Declare(libASPL
    GIT_REPOSITORY ${KORVALEN_LIBASPL_REPOSITORY}
    GIT_TAG ${KORVALEN_LIBASPL_COMMIT})
  set(BUILD_TESTING OFF)
  set(BUILD_DOCUMENTATION OFF)
  FetchContent_MakeAvailable(libASPL)
  add_library(aspl INTERFACE)
  # The kit's headers are not ours to hold to our warnings.
  get_target_property(_inc libASPL INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(aspl SYSTEM INTERFACE ${_inc})
  target_link_libraries(aspl INTERFACE libASPL)
  message(STATUS "libASPL: ${KORVALEN_LIBASPL_REPOSITORY} at ${KORVALEN_LIBASPL_COMMIT}")
endfunction()
korvalen_find_libaspl()

# nlohmann-json, header-only: an installed copy (Homebrew's) of 3.11 or later, else v3.11.3 from its
# public repository at the commit of that tag.
find_package(nlohmann_json 3.11 CONFIG QUIET)
if(NOT nlohmann_json_FOUND)
  include(FetchContent)
  FetchContent_Declare(nlohmann_json
    GIT_REPOSITORY https://github.com/nlohmann/json.git
    GIT_TAG 9cca280a4d0ccf0c08f47a99aa71d1b0e52f8d03)  # v3.11.3
  set(JSON_BuildTests OFF CACHE INTERNAL "")
  set(JSON_Install OFF CACHE INTERNAL "")
  FetchContent_MakeAvailable(nlohmann_json)
endif()

# The frameworks under the names the stand-in targets have elsewhere, so that native/ and tools/
# link the same names on every system.
function(korvalen_framework target)
  add_library(${target} INTERFACE)
  foreach(framework ${ARGN})
    target_link_libraries(${target} INTERFACE "-framework ${framework}")
  endforeach()
endfunction()
korvalen_framework(CoreFoundation CoreFoundation)
korvalen_framework(CoreAudio CoreAudio CoreFoundation)
korvalen_framework(MachTime)  # mach_absolute_time is in libSystem
korvalen_framework(korvalen_platform_headers)
korvalen_framework(korvalen_eventkit EventKit Foundation AppKit)

# Signing. Ad-hoc ("-") unless a developer identity is named; the programs get the hardened runtime
# and their entitlements, the driver bundle the hardened runtime. With an identity and a notary
# keychain profile (xcrun notarytool store-credentials), the target `notarize` submits the three
# deliverables and waits for the verdict.
set(KORVALEN_CODESIGN_IDENTITY "-" CACHE STRING
  "codesign identity: - for ad-hoc, or e.g. \"Developer ID Application: Name (TEAMID)\"")
set(KORVALEN_NOTARY_PROFILE "" CACHE STRING
  "Keychain profile of xcrun notarytool; empty: no notarization")
find_program(KORVALEN_CODESIGN codesign)

# korvalen_sign(<target> [IDENTIFIER <id>] [ENTITLEMENTS <file>] [BUNDLE <dir>]): signs after every
# link; the identifier is the bundle identifier the program's Info.plist gives macOS.
function(korvalen_sign target)
  cmake_parse_arguments(arg "" "IDENTIFIER;ENTITLEMENTS;BUNDLE" "" ${ARGN})
  if(NOT KORVALEN_CODESIGN)
    message(WARNING "${target}: codesign not found, left unsigned")
    return()
  endif()
  set(_options --force --sign "${KORVALEN_CODESIGN_IDENTITY}" --options runtime)
  if(NOT KORVALEN_CODESIGN_IDENTITY STREQUAL "-")
    list(APPEND _options --timestamp)
  endif()
  if(arg_IDENTIFIER)
    list(APPEND _options --identifier ${arg_IDENTIFIER})
  endif()
  if(arg_ENTITLEMENTS)
    list(APPEND _options --entitlements ${arg_ENTITLEMENTS})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${arg_ENTITLEMENTS})
  endif()
  if(arg_BUNDLE)
    set(_what ${arg_BUNDLE})
  else()
    set(_what $<TARGET_FILE:${target}>)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KORVALEN_CODESIGN} ${_options} ${_what}
    COMMENT "Signing ${target} (${KORVALEN_CODESIGN_IDENTITY})"
    VERBATIM)
endfunction()

# An Info.plist in the program's own __TEXT,__info_plist section: how a command-line program gives
# macOS its bundle identifier and the texts of its privacy prompts.
function(korvalen_embed_info_plist target plist)
  target_link_options(${target} PRIVATE "LINKER:-sectcreate,__TEXT,__info_plist,${plist}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${plist})
endfunction()

if(KORVALEN_NOTARY_PROFILE AND NOT KORVALEN_CODESIGN_IDENTITY STREQUAL "-")
  set(_stage ${CMAKE_BINARY_DIR}/notarize/Korvalen)
  set(_zip ${CMAKE_BINARY_DIR}/notarize/Korvalen.zip)
  add_custom_target(notarize
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage} ${_zip}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}
    COMMAND ditto ${KORVALEN_PLUGIN_DIR}/KorvalenMic.driver ${_stage}/KorvalenMic.driver
    COMMAND ditto ${KORVALEN_BIN_DIR}/korvalen-mic-agent ${KORVALEN_BIN_DIR}/korvalen-calendar ${_stage}
    COMMAND ditto -c -k --keepParent ${_stage} ${_zip}
    COMMAND xcrun notarytool submit ${_zip} --keychain-profile ${KORVALEN_NOTARY_PROFILE} --wait
    COMMAND xcrun stapler staple ${KORVALEN_PLUGIN_DIR}/KorvalenMic.driver
    DEPENDS KorvalenMic korvalen-mic-agent korvalen-calendar
    COMMENT "Notarizing the driver bundle and the two programs"
    VERBATIM)
endif()
