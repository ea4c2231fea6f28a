# bash completion of vyrctl and vyrreg: the function. The build puts each tool's command words
# before it (`<tool> --cli-reference completion`: _vyr_words, _vyr_values and _vyr_args of every
# command path), so that a Tab runs no --help; group and task names come from the machine
# folder (`vyrctl groups --all`, `vyrctl task list GROUP`), paths from the file system.

# The groups of the machine, and the tasks of one group.
_vyr_groups() { "$1" groups --all 2>/dev/null | awk 'NR > 1 { print $1 }'; }
_vyr_tasks() { "$1" task list "$2" 2>/dev/null | awk 'NR > 1 { print $2 }'; }

_vyr_complete() {
  local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local path=${tool##*/} word i args=()
  # The command path, and the positional arguments typed after it.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      [[ $word != *=* && " ${_vyr_values[$path]} " == *" $word "* ]] && ((i++))
      continue
    fi
    if ((${#args[@]} == 0)) && [[ -n ${_vyr_words["$path $word"]+set} ]]; then
      path="$path $word"
    else
      args+=("$word")
    fi
  done
  [[ -n ${_vyr_words[$path]+set} ]] || return
  COMPREPLY=()
  # The value of an option.
  if ((COMP_CWORD > 1)) && [[ " ${_vyr_values[$path]} " == *" $prev "* ]]; then
    case $prev in
      --exe | --stdout | --stderr | --stdin | --file) COMPREPLY=($(compgen -f -- "$cur")) ;;
      --cwd | --folder) COMPREPLY=($(compgen -d -- "$cur")) ;;
    esac
    return
  fi
  local candidates=() w
  if [[ $cur == -* ]]; then
    for w in ${_vyr_words[$path]}; do [[ $w == -* ]] && candidates+=("$w"); done
  else
    if ((${#args[@]} == 0)); then
      for w in ${_vyr_words[$path]}; do [[ $w != -* ]] && candidates+=("$w"); done
    fi
    # The positional argument at this place (the last one repeats when it takes several).
    local names=(${_vyr_args[$path]}) name=
    if ((${#args[@]} < ${#names[@]})); then
      name=${names[${#args[@]}]}
    elif ((${#names[@]} > 0)) && [[ ${names[-1]} == *... ]]; then
      name=${names[-1]}
    fi
    case ${name%...} in
      GROUP) candidates+=($(_vyr_groups "$tool")) ;;
      TASK) ((${#args[@]} > 0)) && candidates+=($(_vyr_tasks "$tool" "${args[0]}")) ;;
      FILE | PATH) COMPREPLY=($(compgen -f -- "$cur")) ;;
    esac
  fi
  COMPREPLY+=($(compgen -W "${candidates[*]}" -- "$cur"))
}
