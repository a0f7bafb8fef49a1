# SPDX-License-Identifier: MIT
# Install-time part of the install rules: fills the templates with the prefix chosen for
# this installation and writes them under DESTDIR, recording them in the install manifest.

function(rpzgen_full_dir relative out)
  if(IS_ABSOLUTE "${relative}")
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${relative}" PARENT_SCOPE)
  endif()
endfunction()

rpzgen_full_dir("${RPZGEN_BINDIR_REL}" RPZGEN_BINDIR)
rpzgen_full_dir("${RPZGEN_MANDIR_REL}" RPZGEN_MANDIR)
rpzgen_full_dir("${RPZGEN_DOCDIR_REL}" RPZGEN_DOCDIR)

# Fills `template` into `dir`/`name` below DESTDIR, mode 0644.
function(rpzgen_install_text template dir name)
  set(target "$ENV{DESTDIR}${dir}/${name}")
  message(STATUS "Installing: ${target}")
  configure_file("${RPZGEN_SOURCE}/${template}" "${target}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dir}/${name}")  # as CMake records its own: no DESTDIR
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

rpzgen_install_text(man/rpzgen.1.in "${RPZGEN_MANDIR}/man1" rpzgen.1)
rpzgen_install_text(man/rpzgen-override.1.in "${RPZGEN_MANDIR}/man1" rpzgen-override.1)
rpzgen_install_text(man/rpzgen-check.1.in "${RPZGEN_MANDIR}/man1" rpzgen-check.1)
rpzgen_install_text(packaging/rpzgen.service.in "${RPZGEN_DOCDIR}" rpzgen.service)
rpzgen_install_text(packaging/rpzgen.timer "${RPZGEN_DOCDIR}" rpzgen.timer)
rpzgen_install_text(packaging/rpzgen.default "${RPZGEN_DOCDIR}" rpzgen.default)
rpzgen_install_text(packaging/rpzgen.cron.in "${RPZGEN_DOCDIR}" rpzgen.cron)
rpzgen_install_text(packaging/named.conf.rpz "${RPZGEN_DOCDIR}" named.conf.rpz)
foreach(example named.conf.rpz-primary named.conf.rpz-secondary unbound.conf.rpz
        unbound.conf.rpz-secondary recursor.lua.rpz recursor.lua.rpz-secondary
        db.rpz-override.invalid db.blocked.example.com)
  rpzgen_install_text(packaging/${example} "${RPZGEN_DOCDIR}" ${example})
endforeach()
