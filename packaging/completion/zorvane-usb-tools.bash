# bash completion for update, flowpack, vchip, pkgburner and burn-all (Zorvane
# USB boot-mode tools). Installed once per command name; each copy defines all five.

_zrv_update_commands="help scan identify chipid chipinfo password reset run rreg write read wreg dump boot cwr write2
msdev msget msset tplcmd tplstat bulkcmd mwrite partition down mread bl2_boot bl2_test"

# Device words for the devices that `update scan` lists now: devN and the
# path- form of each name.
_zrv_update_devices() {
    local line index name
    while IFS= read -r line; do
        case $line in
            Quellbox\[[0-9][0-9]\].*)
                index=${line:9:2}
                name=${line#*].}
                printf 'dev%d\n' "$((10#$index))"
                printf 'path-%s\n' "$name"
                ;;
        esac
    done < <("${1:-update}" scan 2>/dev/null)
}

_zrv_update() {
    local current=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        mapfile -t COMPREPLY < <(compgen -W "$_zrv_update_commands --help --version" -- "$current")
        return
    fi
    local command=${COMP_WORDS[1]}
    case $command in
        help | scan | --help | -h | --version)
            [ "$command" = scan ] && [ "$COMP_CWORD" -eq 2 ] &&
                mapfile -t COMPREPLY < <(compgen -W "rozodo msdev" -- "$current")
            return
            ;;
    esac
    if [ "$COMP_CWORD" -eq 2 ]; then
        local devices word
        mapfile -t devices < <(_zrv_update_devices "${COMP_WORDS[0]}")
        for word in "${devices[@]}"; do
            [[ $word == "$current"* ]] && COMPREPLY+=("$(printf '%q' "$word")")
        done
    fi
    # Arguments are files or numbers: offer file names as well.
    local file
    while IFS= read -r file; do COMPREPLY+=("$file"); done < <(compgen -f -- "$current")
}

_zrv_flowpack() {
    local current=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        mapfile -t COMPREPLY < <(compgen -W "pack list keygen burn help --help --version" -- "$current")
        return
    fi
    local options
    case ${COMP_WORDS[1]} in
        pack) options="--key -o --sign --no-entry --help --" ;;
        list) options="--key --help --" ;;
        keygen) options="--mac --sign --help --" ;;
        burn) options="--key -o --sign --flow --images --help --" ;;
        *) return ;;
    esac
    case ${COMP_WORDS[COMP_CWORD - 1]} in
        --flow | --images) mapfile -t COMPREPLY < <(compgen -d -- "$current"); return ;;
    esac
    if [[ $current == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$current")
        return
    fi
    # Items, images and key files are all files or folders.
    mapfile -t COMPREPLY < <(compgen -f -- "$current")
}

_zrv_vchip() {
    local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        mapfile -t COMPREPLY < <(compgen -W "start env run status fault dump plug unplug stop --help --version" -- "$current")
        return
    fi
    local word
    for word in "${COMP_WORDS[@]:2:COMP_CWORD-2}"; do
        if [ "$word" = -- ]; then
            # After "--" comes the command that `vchip run` starts.
            mapfile -t COMPREPLY < <(compgen -c -- "$current")
            return
        fi
    done
    case $previous in
        --dir) mapfile -t COMPREPLY < <(compgen -d -- "$current"); return ;;
        --profile) mapfile -t COMPREPLY < <(compgen -f -- "$current"); return ;;
        --devices | --data-cap | --exit-with | --chip) return ;;
    esac
    local options="--dir --help"
    case ${COMP_WORDS[1]} in
        start) options+=" --profile --devices --data-cap --exit-with" ;;
        env) options+=" --shell" ;;
        run) options+=" --profile --devices --data-cap --keep --" ;;
        fault | dump | plug | unplug) options+=" --chip" ;;
    esac
    if [[ $current == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$current")
    elif [ "${COMP_WORDS[1]}" = dump ]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$current")
    fi
}

# The ports that show a boot-mode device now, as burn-all reads them.
_zrv_boot_ports() {
    local entry vendor product
    for entry in "${UPDATE_SYSFS_ROOT:-/sys}"/bus/usb/devices/*; do
        [ -r "$entry/idVendor" ] && [ -r "$entry/idProduct" ] || continue
        read -r vendor <"$entry/idVendor" && read -r product <"$entry/idProduct" || continue
        [ "$vendor" = 5a3c ] && [ "$product" = c003 ] && printf '%s\n' "${entry##*/}"
    done
}

# The burn flow's options, as pkgburner (and burn-all after "--") passes them on.
_zrv_burn_flow_words() {
    local current=$1 previous=$2
    case $previous in
        --images) mapfile -t COMPREPLY < <(compgen -d -- "$current"); return ;;
        --device) mapfile -t COMPREPLY < <(compgen -W "$(printf 'dev%d ' {0..16})" -- "$current"); return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "--images --device" -- "$current")
}

_zrv_pkgburner() {
    local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    _zrv_burn_flow_words "$current" "$previous"
    if [ "$COMP_CWORD" -eq 1 ] && [[ $current == --* ]]; then
        mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W "--help --version" -- "$current")
    fi
}

_zrv_burn_all() {
    local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    if [ "${COMP_WORDS[1]}" = records ] && [ "$COMP_CWORD" -gt 1 ]; then
        case $previous in
            --records) mapfile -t COMPREPLY < <(compgen -f -- "$current"); return ;;
            --logs) mapfile -t COMPREPLY < <(compgen -d -- "$current"); return ;;
            --port) mapfile -t COMPREPLY < <(compgen -W "$(_zrv_boot_ports)" -- "$current"); return ;;
            --format) mapfile -t COMPREPLY < <(compgen -W "table csv json" -- "$current"); return ;;
            --chip | --since) return ;;
        esac
        mapfile -t COMPREPLY < <(compgen -W "--records --logs --chip --port --since --failed --summary --format --help" \
            -- "$current")
        return
    fi
    if [ "${COMP_WORDS[1]}" = dashboard ] && [ "$COMP_CWORD" -gt 1 ]; then
        case $previous in
            --records) mapfile -t COMPREPLY < <(compgen -f -- "$current"); return ;;
            --http | --http-clients) return ;;
        esac
        mapfile -t COMPREPLY < <(compgen -W "--records --http --http-clients --help" -- "$current")
        return
    fi
    local index
    for ((index = 1; index < COMP_CWORD; index++)); do
        if [ "${COMP_WORDS[index]}" = -- ]; then
            _zrv_burn_flow_words "$current" "$previous"
            return
        fi
    done
    case $previous in
        --port) mapfile -t COMPREPLY < <(compgen -W "$(_zrv_boot_ports)" -- "$current"); return ;;
        --pkgburner | --records) mapfile -t COMPREPLY < <(compgen -f -- "$current"); return ;;
        --logs) mapfile -t COMPREPLY < <(compgen -d -- "$current"); return ;;
        --boards | --wait | --timeout | --station-name | --http | --http-clients) return ;;
    esac
    local words="--port --boards --wait --timeout --pkgburner --logs --records --station-name --station --http --http-clients"
    words+=" --list --help --version --"
    [ "$COMP_CWORD" -eq 1 ] && words="list records dashboard $words"
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$current")
}

complete -F _zrv_update update
complete -F _zrv_flowpack flowpack
complete -F _zrv_vchip vchip
complete -F _zrv_pkgburner pkgburner
complete -F _zrv_burn_all burn-all
