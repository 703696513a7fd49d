# Where the settings and the systemd unit go for an install under prefix:
# for the system's own prefix (/usr, or /) the places Debian gives them,
# /etc and systemd's folder for units of packages (unit_dir_of_system);
# for any other prefix PREFIX/etc and PREFIX/lib/systemd/system, so that an
# install into a folder stays in it. Used when configuring (the package's
# conffiles) and when installing (cmake/install_system_files.cmake).
function(orderboard_system_places prefix unit_dir_of_system out_sysconf out_unit_dir)
  string(REGEX REPLACE "/+$" "" trimmed "${prefix}")
  if(trimmed STREQUAL "" OR trimmed STREQUAL "/usr")
    set(${out_sysconf} /etc PARENT_SCOPE)
    set(${out_unit_dir} ${unit_dir_of_system} PARENT_SCOPE)
  else()
    set(${out_sysconf} ${trimmed}/etc PARENT_SCOPE)
    set(${out_unit_dir} ${trimmed}/lib/systemd/system PARENT_SCOPE)
  endif()
endfunction()
