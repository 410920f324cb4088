# Installing the plug-in where VST2 hosts on Linux look for it: the user's
# ~/.vst, or lib/vst below a system prefix (/usr/lib/vst, /usr/local/lib/vst).
#
#   cmake --install build                        -> ~/.vst/Tovan.so
#   cmake --install build --prefix /usr/local    -> /usr/local/lib/vst/Tovan.so
#
# Without a prefix of its own the build installs into the configuring user's
# ~/.vst. A prefix that is itself a ".vst" folder takes the plug-in directly;
# any other prefix takes it in lib/vst. DESTDIR stages either, as usual.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.vst" CACHE PATH
        "Where cmake --install puts the plug-in: a .vst folder, or a prefix whose lib/vst takes it" FORCE)
endif()

# Installs the target's shared object as NAME.so into the folder the prefix
# given at install time stands for.
function(tovan_install_vst2_plugin target name)
    install(CODE "
        if(CMAKE_INSTALL_PREFIX MATCHES \"/\\\\.vst/?$\")
            set(tovan_vst_folder \"\${CMAKE_INSTALL_PREFIX}\")
        else()
            set(tovan_vst_folder \"\${CMAKE_INSTALL_PREFIX}/lib/vst\")
        endif()
        file(INSTALL DESTINATION \"\${tovan_vst_folder}\" TYPE FILE RENAME \"${name}.so\"
             PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                         WORLD_READ WORLD_EXECUTE
             FILES \"$<TARGET_FILE:${target}>\")
    ")
endfunction()
