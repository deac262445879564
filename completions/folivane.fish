# fish completion for folivane(1). Installed as share/fish/vendor_completions.d/folivane.fish;
# elsewhere, copy it to ~/.config/fish/completions/.

set -l commands mcp connect init whoami doctor rotate-key check serve render publish update diff list \
    get set delete download comments resolve versions activate preview link links renew revoke views \
    stats templates template brand limits help

# Whether the command line's command is one of the arguments.
function __folivane_command_is
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l valued key url title description visibility retention template brand label link \
        expires pin grant-ttl indexable allow-resharing limit since out before search category \
        base-version port against document screenshot width height timeout
    set -l skip 0
    for token in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $token
            case '--*=*' '-*'
                if contains -- (string replace -r '^--' '' -- $token) $valued
                    set skip 1
                end
            case '*'
                contains -- $token $argv
                return
        end
    end
    return 1
end

# The number of arguments after the command, so far.
function __folivane_arguments
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l valued key url title description visibility retention template brand label link \
        expires pin grant-ttl indexable allow-resharing limit since out before search category \
        base-version port against document screenshot width height timeout
    set -l skip 0
    set -l count -1
    for token in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $token
            case '--*=*'
            case '-*'
                contains -- (string replace -r '^--' '' -- $token) $valued; and set skip 1
                if test "$token" = --version; and test $count -ge 0
                    set skip 1
                end
            case '*'
                set count (math $count + 1)
        end
    end
    echo $count
end

# A local path is expected: the path of check, serve, render and publish, the second argument of update
# and diff.
function __folivane_wants_path
    set -l n (__folivane_arguments)
    __folivane_command_is check serve render publish; and test $n -eq 0; and return 0
    __folivane_command_is update diff; and test $n -eq 1; and return 0
    return 1
end

complete -c folivane -f

# Commands.
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a mcp -d 'Serve MCP over stdio using saved credentials'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a connect -d 'Redeem a one-use setup link from stdin'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a init -d 'Validate and save a key'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a whoami -d 'Workspace, limits, and usage'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Check service connectivity and credentials'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a rotate-key -d 'Revoke the old key; save the replacement'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a check -d 'Validate a file or folder'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a serve -d 'Preview locally under the service sandbox'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a render -d 'Report what the page does in headless Chromium'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a publish -d 'Upload a file or folder as a new document'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a update -d 'Upload a new version of a document'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a diff -d 'What an update would change, or what a version changed'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a list -d 'List documents'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a get -d 'Show a document'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a set -d 'Change the metadata of a document'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a delete -d 'Delete a document'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a download -d 'Save a version as a tar archive'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a comments -d 'Read review feedback'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a resolve -d 'Resolve or reopen a comment'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a versions -d 'List the versions of a document'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a activate -d 'Make a version the active one'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a preview -d 'Editor preview; does not record views'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a link -d 'Create a sharing link'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a links -d 'List the links of a document'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a renew -d 'Give a link a new expiry'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a revoke -d 'Revoke a link'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a views -d 'List view records'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a stats -d 'View totals and per-link counts'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a templates -d 'Search the authoring templates'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a template -d 'Show a template or write its kit'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a brand -d 'Default brand JSON and CSS'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a limits -d 'Serving policy and tier limits'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the usage text, or the help of a command'

# The command whose help is asked for.
complete -c folivane -n "__folivane_command_is help; and test (__folivane_arguments) -eq 0" -a "(string match -v help -- $commands)"

# Options of every command (mcp takes only --url and --render).
complete -c folivane -n "not __folivane_command_is mcp" -l json -d 'Report failures as JSON'
complete -c folivane -s h -l help -d 'Show the help of the command, or the usage text'
complete -c folivane -l url -x -d 'Service URL for this run'
complete -c folivane -n "not __fish_seen_subcommand_from $commands" -s v -l version -d 'Print the version'

# Paths.
complete -c folivane -n __folivane_wants_path -F

# Setup.
complete -c folivane -n "__folivane_command_is init" -l key-stdin -d 'Read the key from standard input'
complete -c folivane -n "__folivane_command_is init" -l key -x -d 'The key (visible to other users; prefer --key-stdin)'
complete -c folivane -n "__folivane_command_is connect" -l setup-stdin -d 'Read the setup link from standard input'
complete -c folivane -n "__folivane_command_is rotate-key" -l label -x -d 'Label of the new key'

# Document metadata.
complete -c folivane -n "__folivane_command_is publish set" -l title -x -d 'Title'
complete -c folivane -n "__folivane_command_is publish set" -l description -x -d 'Description'
complete -c folivane -n "__folivane_command_is publish set list" -l visibility -x -a 'public link private' -d 'Who may open the document'
complete -c folivane -n "__folivane_command_is publish set" -l retention -x -a '7d never' -d 'How long the document is kept'
complete -c folivane -n "__folivane_command_is publish set" -l template -x -d 'Authoring template slug'
complete -c folivane -n "__folivane_command_is publish set" -l brand -x -a default -d 'Brand'
complete -c folivane -n "__folivane_command_is publish set update" -l indexable -x -a 'true false' -d 'Whether search engines may index it'
complete -c folivane -n "__folivane_command_is publish set update" -l allow-resharing -x -a 'true false' -d 'Whether it may be shared onward'
complete -c folivane -n "__folivane_command_is publish update" -l label -x -d 'Note for the version'
complete -c folivane -n "__folivane_command_is publish update" -l annotations -d 'Enable page selections in reviews'
complete -c folivane -n "__folivane_command_is publish" -l link -x -d 'Also create a link with this label'
complete -c folivane -n "__folivane_command_is publish" -l expires -x -a '14d never' -d 'When the link expires'
complete -c folivane -n "__folivane_command_is publish link" -l path-token -d 'Carry the link token in the URL path'

# Versions and the other document commands.
complete -c folivane -n "__folivane_command_is update" -l no-activate -d 'Keep the active version'
complete -c folivane -n "__folivane_command_is update activate" -l base-version -x -d 'Version the change started from'
complete -c folivane -n "__folivane_command_is mcp" -l render -d 'Also offer the opt-in tools (folivane_render, folivane_diff)'
complete -c folivane -n "__folivane_command_is render" -l document -x -d 'A published document instead of a path'
complete -c folivane -n "__folivane_command_is render" -l version -x -d 'With --document: a version number'
complete -c folivane -n "__folivane_command_is render" -l screenshot -r -F -d 'Write a PNG picture of the page'
complete -c folivane -n "__folivane_command_is render" -l width -x -d 'View width in pixels'
complete -c folivane -n "__folivane_command_is render" -l height -x -d 'View height in pixels'
complete -c folivane -n "__folivane_command_is render" -l viewport -x -a '390x844 1280x800' -d 'A view to render in (repeatable)'
complete -c folivane -n "__folivane_command_is render" -l phone -d 'Also render in a phone view'
complete -c folivane -n "__folivane_command_is render" -l watch -d 'Render again on every change'
complete -c folivane -n "__folivane_command_is render" -l full-page -d 'Picture the whole page'
complete -c folivane -n "__folivane_command_is render" -l offline -d 'Resolve no host but 127.0.0.1'
complete -c folivane -n "__folivane_command_is render" -l timeout -x -a '30s 2m' -d 'Time limit'
complete -c folivane -n "__folivane_command_is serve" -l port -x -d 'Port on 127.0.0.1 (default: a free one)'
complete -c folivane -n "__folivane_command_is serve" -l live -d 'Reload the open page when a file changes'
complete -c folivane -n "__folivane_command_is list views" -l limit -x -d 'Page size'
complete -c folivane -n "__folivane_command_is list views" -l before -x -d 'Cursor of the previous page'
complete -c folivane -n "__folivane_command_is delete" -l now -d 'Purge at once'
complete -c folivane -n "__folivane_command_is download" -l out -r -F -d 'Tar archive to create'
complete -c folivane -n "__folivane_command_is preview download diff" -l version -x -d 'Version number'
complete -c folivane -n "__folivane_command_is diff" -l against -x -d 'Earlier version, without a path'
complete -c folivane -n "__folivane_command_is diff" -l patch -d 'Add the changed lines of text files'
complete -c folivane -n "__folivane_command_is diff" -l exit-code -d 'Exit with status 6 on a difference'
complete -c folivane -n "__folivane_command_is resolve" -l reopen -d 'Open the comment again'

# Links and insight.
complete -c folivane -n "__folivane_command_is link" -l label -x -d 'Name of the link'
complete -c folivane -n "__folivane_command_is link" -l link -x -d 'Name of the link, when --label is not given'
complete -c folivane -n "__folivane_command_is link renew" -l expires -x -a '14d never' -d 'When the link expires'
complete -c folivane -n "__folivane_command_is link" -l pin -x -d 'Keep the link on this version'
complete -c folivane -n "__folivane_command_is link" -l grant-ttl -x -a '30m 24h 14d 2w never' -d 'How long opening the link grants access'
complete -c folivane -n "__folivane_command_is views" -l link -x -d 'Only views through this link'
complete -c folivane -n "__folivane_command_is views" -l since -x -d 'Only views after this ISO date'

# Catalogue.
complete -c folivane -n "__folivane_command_is templates" -l search -x -d 'Keywords'
complete -c folivane -n "__folivane_command_is templates" -l category -x -d 'Category'
complete -c folivane -n "__folivane_command_is template" -l out -x -a '(__fish_complete_directories (commandline -ct))' -d 'Folder for the kit'
