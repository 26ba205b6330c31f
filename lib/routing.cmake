# "Мимо VPN": the user's entries checked, the Russian sites' preset, and what goes past the tunnel.
list(APPEND APP_SOURCES
  routing/routing_entry.h routing/routing_entry.cpp
  routing/russian_sites.h routing/russian_sites.cpp
  routing/split_routing_choice.h routing/split_routing_choice.cpp
  routing/routing_summary.h routing/routing_summary.cpp
)
# The preset's list, embedded with the other assets (see shell.cmake).
list(APPEND KORVEL_ASSET_FILES routing/russian-sites.txt)
