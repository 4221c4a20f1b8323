# The Debian package of a 64-bit Linux tree (x64, arm64): `cpack` in the tree makes
# varlo_VERSION_ARCH.deb (./run package copies it to build/dist). The package holds the
# LV2, VST3 and CLAP plug-ins in the folders hosts search for every user, the standalone
# program with its desktop entry, and the renderer with its man page.
# (Not from a tree built with the sanitizers, whose binaries no user's host can load.)
if(WIN32 OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8 OR NOT TARGET varlo-render OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(deb_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(deb_arch arm64)
else()
  return()
endif()

# A package with a part missing is refused when it is made (not when the tree is
# configured: a tree without the framework or help2man still builds what it can).
set(missing "")
foreach(target varlo varlo_lv2 varlo_lv2_ui varlo_plugin-vst3 varlo_plugin-clap varlo_plugin-jack)
  if(NOT TARGET ${target})
    list(APPEND missing ${target})
  endif()
endforeach()
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(NOT HELP2MAN OR NOT GZIP)
  list(APPEND missing "the man page (help2man, gzip)")
endif()

# What the package holds.
macro(varlo_package_contents)
  # The renderer loads varlo.so from beside itself (through symbolic links): both live in
  # the package's own folder, and /usr/bin has a link to the program.
  install(TARGETS varlo-render RUNTIME DESTINATION lib/varlo)
  install(TARGETS varlo LIBRARY DESTINATION lib/varlo)
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../lib/varlo/varlo-render \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/varlo-render\" SYMBOLIC)")

  # The man page from the renderer's own --help and --version, so that it never falls
  # behind; a cross build's renderer runs under its emulator.
  set(man_dir ${CMAKE_BINARY_DIR}/man)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    file(GENERATE OUTPUT ${man_dir}/run/varlo-render
         CONTENT "#!/bin/sh\nexec ${emulator} '$<TARGET_FILE:varlo-render>' \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(man_program ${man_dir}/run/varlo-render)
  else()
    set(man_program $<TARGET_FILE:varlo-render>)
  endif()
  add_custom_command(
    OUTPUT ${man_dir}/varlo-render.1.gz
    COMMAND ${HELP2MAN} --no-info --section=1 "--name=plays the varlo bowed-string module to WAV files and spectrograms"
            --include=${PROJECT_SOURCE_DIR}/packaging/varlo-render.h2m --output=${man_dir}/varlo-render.1 ${man_program}
    COMMAND ${GZIP} -9nf ${man_dir}/varlo-render.1
    DEPENDS varlo-render varlo ${PROJECT_SOURCE_DIR}/packaging/varlo-render.h2m
    COMMENT "The renderer's man page"
    VERBATIM)
  # The program's page is written by hand: it takes no options to make one from.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/varlo.1.in ${man_dir}/varlo.1 @ONLY)
  add_custom_command(
    OUTPUT ${man_dir}/varlo.1.gz ${man_dir}/changelog.gz
    COMMAND ${GZIP} -9nkf ${man_dir}/varlo.1
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${man_dir}/changelog
    COMMAND ${GZIP} -9nf ${man_dir}/changelog
    DEPENDS ${man_dir}/varlo.1 ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    VERBATIM)
  add_custom_target(varlo_man ALL DEPENDS ${man_dir}/varlo-render.1.gz ${man_dir}/varlo.1.gz ${man_dir}/changelog.gz)
  install(FILES ${man_dir}/varlo-render.1.gz ${man_dir}/varlo.1.gz DESTINATION share/man/man1)

  # The LV2 bundle as the build makes it: the plug-in, the module it loads, its window and
  # the descriptions.
  install(TARGETS varlo_lv2 varlo varlo_lv2_ui LIBRARY DESTINATION lib/lv2/varlo.lv2)
  install(DIRECTORY ${VARLO_LV2_BUNDLE}/ DESTINATION lib/lv2/varlo.lv2 FILES_MATCHING PATTERN "*.ttl")

  dpf__determine_vst3_package_architecture(vst3_arch)
  install(TARGETS varlo_plugin-vst3 LIBRARY DESTINATION lib/vst3/varlo.vst3/Contents/${vst3_arch}-linux)
  install(TARGETS varlo_plugin-clap LIBRARY DESTINATION lib/clap)
  install(TARGETS varlo_plugin-jack RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/varlo.desktop DESTINATION share/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${man_dir}/changelog.gz DESTINATION share/doc/varlo)
endmacro()

if(missing)
  list(JOIN missing ", " missing)
  install(CODE "message(FATAL_ERROR \"varlo: this tree did not build ${missing}, which the package holds (./run deps installs what they need)\")")
else()
  varlo_package_contents()
endif()

set(VARLO_PACKAGE_MAINTAINER "varlo maintainers <maintainers@users.noreply.c-seed-1d3b96ca.example>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bowed-string physical model: LV2, VST3 and CLAP instrument")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "varlo is a physical model of a bowed string, a digital waveguide.\n"
    "This package holds it as an LV2, a VST3 and a CLAP instrument with MIDI\n"
    "and MPE input and a stereo output, a standalone JACK program (varlo), and\n"
    "varlo-render, which plays patches and MIDI files to WAV files and\n"
    "spectrograms.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VARLO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_FILE_NAME varlo_${PROJECT_VERSION}_${deb_arch}.deb)
# Depends from what the binaries link (dpkg-shlibdeps). The standalone program loads
# libjack when it starts and plays through ALSA without it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libjack-jackd2-0 | libjack0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jackd")
include(CPack)
