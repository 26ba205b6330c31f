# Root screen, about page and shared assets.
list(APPEND APP_SOURCES
  main_screen_state.h main_screen_state.cpp
  about_page.h about_page.cpp
  splash/prerendered_pictures.h splash/prerendered_pictures.cpp
)
# The shared look: one theme object and the small pieces every screen builds from.
set_source_files_properties(qml/Theme.qml PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
list(APPEND APP_QML_FILES
  qml/Theme.qml
  qml/PlainLabel.qml
  qml/FocusFrame.qml
  qml/AppBar.qml
  qml/AppBarAction.qml
  qml/AppShell.qml
  qml/MainScreen.qml
  qml/SplashView.qml
  qml/SplashAnimation.qml
  qml/WelcomeView.qml
  qml/TabbedView.qml
  qml/LazyPage.qml
  qml/BottomBar.qml
  qml/AboutPage.qml
)

# The packaged assets: embedded as qrc:/assets/... and copied beside the executable under data/assets
# (the window icon is handed to the host as a full path).
set(KORVEL_ASSET_FILES
  korvel_travel_logo.json
  svg/logo_korvel_vpn_green.svg
  app_logo/logo_korvel_vpn_solo.png
  app_logo/app_icon.ico
  icons/lock.svg
  icons/info.svg
  icons/settings.svg
  icons/telegram.svg
  icons/email.svg
  icons/person.svg
  icons/privacy_tip.svg
  icons/policy.svg
)
set(korvel_packaged_assets)
foreach(asset ${KORVEL_ASSET_FILES})
  set(source ${PROJECT_SOURCE_DIR}/assets/${asset})
  set(packaged ${KORVEL_BIN_DIR}/data/assets/${asset})
  add_custom_command(OUTPUT ${packaged}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${packaged}
    DEPENDS ${source}
    COMMENT "Packaging asset ${asset}")
  list(APPEND korvel_packaged_assets ${packaged})
endforeach()
add_custom_target(korvel_packaged_assets ALL DEPENDS ${korvel_packaged_assets})

# The logo of the splash and the welcome screen, drawn at build time at the widths it is loaded at:
# 200 px for the splash on a screen of normal density, 400 px for twice the density and for the
# welcome screen (which scales it). The first frame decodes no picture and scales none.
qt_add_executable(korvel_prerender_picture splash/prerender_picture.cpp)
target_link_libraries(korvel_prerender_picture PRIVATE Qt6::Gui Qt6::Svg)
set(korvel_prerendered_pictures)
foreach(width 200 400)
  set(picture ${CMAKE_CURRENT_BINARY_DIR}/prerendered/logo_${width}.argb)
  add_custom_command(OUTPUT ${picture}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/prerendered
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:korvel_prerender_picture> ${PROJECT_SOURCE_DIR}/assets/svg/logo_korvel_vpn_green.svg
            ${picture} ${width}
    DEPENDS korvel_prerender_picture ${PROJECT_SOURCE_DIR}/assets/svg/logo_korvel_vpn_green.svg
    COMMENT "Drawing the logo for the first frame, ${width} px wide")
  list(APPEND korvel_prerendered_pictures ${picture})
endforeach()

# Added to App once the target exists (this fragment runs before qt_add_library).
cmake_language(DEFER CALL korvel_shell_assets)
function(korvel_shell_assets)
  list(TRANSFORM KORVEL_ASSET_FILES PREPEND ${PROJECT_SOURCE_DIR}/assets/ OUTPUT_VARIABLE asset_paths)
  qt_add_resources(App korvel_assets PREFIX /assets BASE ${PROJECT_SOURCE_DIR}/assets FILES ${asset_paths})
  # Raw pixels: stored as they are, used in place.
  qt_add_resources(App korvel_prerendered PREFIX /prerendered BASE ${CMAKE_CURRENT_BINARY_DIR}/prerendered
                   OPTIONS --no-compress FILES ${korvel_prerendered_pictures})
  add_dependencies(App korvel_packaged_assets)
endfunction()
