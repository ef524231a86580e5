# What a Mac gives the build in place of platform/: the real frameworks, the real libASPL and the
# signing of what we ship. Included from the top-level CMakeLists only when APPLE.

# libASPL, pinned to v3.1.2, built from source with the rest of the tree: for every architecture
# of CMAKE_OSX_ARCHITECTURES, which an installed copy need not carry. The source is the public
# repository at the commit of that tag, or a local clone named by FETCHCONTENT_SOURCE_DIR_LIBASPL.
# Its sources are compiled here rather than through its own CMakeLists, whose accessor generator
# target declares the build folder itself as a product (Ninja refuses that) and whose version
# comes from `git describe`; the generated sources are part of the tagged tree.
set(KORVALEN_LIBASPL_REPOSITORY "https://github.com/gavv/libASPL.git" CACHE STRING
  "Where FetchContent gets libASPL's source")
set(KORVALEN_LIBASPL_COMMIT "47f688ed6bb637ab8b7f4b36864734b2b1f69b6b" CACHE STRING
  "libASPL commit to build (tag v3.1.2)")

function(korvalen_build_libaspl)
  include(FetchContent)
  # A SOURCE_SUBDIR without a CMakeLists.txt: the source is fetched, not added as a project.
  FetchContent_Declare(libASPL
    GIT_REPOSITORY ${KORVALEN_LIBASPL_REPOSITORY}
    GIT_TAG ${KORVALEN_LIBASPL_COMMIT}
    SOURCE_SUBDIR korvalen-source-only)
  FetchContent_MakeAvailable(libASPL)
  set(_src ${libaspl_SOURCE_DIR})
  if(NOT EXISTS ${_src}/include/aspl/Driver.hpp)
    message(FATAL_ERROR "libASPL: no include/aspl/Driver.hpp in ${_src}")
  endif()
  set(_sources)
  foreach(_class Device MuteControl Object Plugin Stream VolumeControl)
    list(APPEND _sources src/${_class}.cpp src/${_class}.g.cpp)
  endforeach()
  list(APPEND _sources src/Bridge.g.cpp src/Strings.g.cpp src/Client.cpp src/Convert.cpp
    src/Dispatcher.cpp src/Driver.cpp src/Storage.cpp src/Strings.cpp src/Tracer.cpp src/Uid.cpp
    src/VolumeCurve.cpp)
  list(TRANSFORM _sources PREPEND ${_src}/)
  add_library(libASPL STATIC ${_sources})
  set_target_properties(libASPL PROPERTIES OUTPUT_NAME ASPL)
  target_compile_features(libASPL PUBLIC cxx_std_17)
  # The kit's code and headers are not ours to hold to our warnings.
  target_compile_options(libASPL PRIVATE -Wno-invalid-offsetof -Wno-unused-parameter)
  target_include_directories(libASPL SYSTEM PUBLIC ${_src}/include)
  target_link_libraries(libASPL PUBLIC "-framework CoreFoundation")
  add_library(aspl INTERFACE)
  target_link_libraries(aspl INTERFACE libASPL)
  if(FETCHCONTENT_SOURCE_DIR_LIBASPL)
    message(STATUS "libASPL: built from ${FETCHCONTENT_SOURCE_DIR_LIBASPL}")
  else()
    message(STATUS "libASPL: built from ${KORVALEN_LIBASPL_REPOSITORY} at ${KORVALEN_LIBASPL_COMMIT}")
  endif()
endfunction()
korvalen_build_libaspl()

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
korvalen_framework(AudioToolbox AudioToolbox CoreAudio CoreFoundation)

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
# link; the identifier is the bundle identifier the program's Info.plist gives macOS. A bundle is
# signed by a step of its own, <target>-signed, that runs again whenever the executable or the
# bundle's Info.plist changes: the signature seals both, and a plist written after the signing
# would leave a bundle that macOS refuses.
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
    set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.signed)
    add_custom_command(OUTPUT ${_stamp}
      COMMAND ${KORVALEN_CODESIGN} ${_options} ${arg_BUNDLE}
      COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
      DEPENDS ${target} ${arg_BUNDLE}/Contents/Info.plist
      COMMENT "Signing ${arg_BUNDLE} (${KORVALEN_CODESIGN_IDENTITY})"
      VERBATIM)
    add_custom_target(${target}-signed ALL DEPENDS ${_stamp})
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KORVALEN_CODESIGN} ${_options} $<TARGET_FILE:${target}>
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
    DEPENDS KorvalenMic-signed korvalen-mic-agent korvalen-calendar
    COMMENT "Notarizing the driver bundle and the two programs"
    VERBATIM)
endif()
