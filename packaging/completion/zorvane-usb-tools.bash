# bash completion for update, flowpack and vchip (Zorvane USB boot-mode tools).
# Installed once per command name; each copy defines all three.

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
        mapfile -t COMPREPLY < <(compgen -W "pack list keygen help --help --version" -- "$current")
        return
    fi
    local options
    case ${COMP_WORDS[1]} in
        pack) options="--key -o --sign --no-entry --help --" ;;
        list) options="--key --help --" ;;
        keygen) options="--mac --sign --help --" ;;
        *) return ;;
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
        mapfile -t COMPREPLY < <(compgen -W "start env run status fault dump stop --help --version" -- "$current")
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
        fault | dump) options+=" --chip" ;;
    esac
    if [[ $current == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$current")
    elif [ "${COMP_WORDS[1]}" = dump ]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$current")
    fi
}

complete -F _zrv_update update
complete -F _zrv_flowpack flowpack
complete -F _zrv_vchip vchip
