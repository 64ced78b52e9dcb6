# The tree as a system package lays it out (TAVRO_PACKAGED): what the
# service, the director and the operator write is kept outside the tree,
# whose files the package owns, so that a removal or an upgrade takes
# nothing of it. Each such folder of the tree (and the director's start
# script) is a link to the same path below /etc/opt/tavro (configuration)
# or /var/opt/tavro (logs and data); the package makes the folders there
# when it is configured (debian/tavro.postinst) and removes them when it is
# purged. The systemd units and the log rotation go to the system's places.
set(TAVRO_TREE_FOLDERS . bin common common/share specific specific/tavro specific/norba share share/tavro)
set(TAVRO_TREE_LINKS
    bin/tavro.bat=/etc/opt/tavro/bin/tavro.bat
    specific/tavro/config=/etc/opt/tavro/specific/tavro/config
    keys=/etc/opt/tavro/keys
    common/jars=/var/opt/tavro/common/jars
    specific/tavro/data=/var/opt/tavro/specific/tavro/data
    specific/tavro/logs=/var/opt/tavro/specific/tavro/logs
    specific/norba/logs=/var/opt/tavro/specific/norba/logs
    data=/var/opt/tavro/data
    logs=/var/opt/tavro/logs)
set(TAVRO_SYSTEM_UNIT_DIR /lib/systemd/system)
set(TAVRO_USER_UNIT_DIR /usr/lib/systemd/user)
set(TAVRO_LOGROTATE_DIR /etc/logrotate.d)
set(TAVRO_UNIT_INSTALL "Installed and enabled by the tavro package, which starts it, takes a new
# build into it on an upgrade and stops it on a removal.")
set(TAVRO_UNIT_DOCUMENTATION "Documentation=file:/usr/share/doc/tavro/REFERENCE.md")
set(TAVRO_LOGROTATE_INSTALL "It is a
# configuration file of the tavro package.")

# The links, made once the folders they stand in are laid out.
set(TAVRO_TREE_LINK_CODE "")
foreach(pair IN LISTS TAVRO_TREE_LINKS)
  string(REGEX MATCH "^([^=]+)=(.+)$" ignored "${pair}")
  string(APPEND TAVRO_TREE_LINK_CODE "file(CREATE_LINK [==[${CMAKE_MATCH_2}]==] "
         "\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_MATCH_1}\" SYMBOLIC)\n")
endforeach()
