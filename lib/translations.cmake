# The client's translations: Russian is the source language, each other language has a .ts file in
# translations/ (korvel_vpn_<language>.ts). lrelease turns them into .qm files embedded in App under
# :/i18n; `make translations` refreshes the .ts files from the sources with lupdate.
set(KORVEL_TRANSLATION_LANGUAGES en)
set(KORVEL_TRANSLATIONS_DIR ${PROJECT_SOURCE_DIR}/translations)

# Qt's own tools in Qt's folder of programs (Debian ships them in qt6-l10n-tools, without their CMake
# package); never Qt 5's of the same name.
set(korvel_qt_bin_dir ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS})
find_program(KORVEL_LRELEASE NAMES lrelease lrelease-qt6 HINTS ${korvel_qt_bin_dir} NO_DEFAULT_PATH REQUIRED)
find_program(KORVEL_LUPDATE NAMES lupdate lupdate-qt6 HINTS ${korvel_qt_bin_dir} NO_DEFAULT_PATH REQUIRED)

set(korvel_ts_files)
set(korvel_qm_files)
foreach(language ${KORVEL_TRANSLATION_LANGUAGES})
  set(ts ${KORVEL_TRANSLATIONS_DIR}/korvel_vpn_${language}.ts)
  set(qm ${CMAKE_CURRENT_BINARY_DIR}/i18n/korvel_vpn_${language}.qm)
  add_custom_command(OUTPUT ${qm}
    COMMAND ${KORVEL_LRELEASE} -silent ${ts} -qm ${qm}
    DEPENDS ${ts}
    COMMENT "Compiling the ${language} translation")
  list(APPEND korvel_ts_files ${ts})
  list(APPEND korvel_qm_files ${qm})
endforeach()

# Every folder whose sources hold texts the user sees.
set(KORVEL_TRANSLATED_SOURCES ${CMAKE_CURRENT_SOURCE_DIR})
add_custom_target(korvel_translations_update
  COMMAND ${KORVEL_LUPDATE} -silent -locations none -no-obsolete -source-language ru -extensions cpp,h,qml
          ${KORVEL_TRANSLATED_SOURCES} -ts ${korvel_ts_files}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Refreshing the .ts files from the sources"
  VERBATIM)

cmake_language(DEFER CALL korvel_embed_translations)
function(korvel_embed_translations)
  qt_add_resources(App korvel_translations PREFIX /i18n BASE ${CMAKE_CURRENT_BINARY_DIR}/i18n
                   FILES ${korvel_qm_files})
endfunction()
