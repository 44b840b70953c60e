// Tab completion at the prompt: which words may complete the word being typed. The first word
// of a line is a command word; after a '/' of a module command come its options, after a '/'
// of USE or SAVE theirs; the words of a variable list are the open file's variable names; the
// path of USE, SAVE and GRAPH is completed from the file system.
#ifndef ORV_HOST_COMPLETION_H
#define ORV_HOST_COMPLETION_H

#include <string>
#include <string_view>
#include <vector>

#include "host/module_library.h"

namespace orv::host {

// The line up to the start of the word being completed, and the word's beginning.
struct CompletionRequest {
    std::string_view before;
    std::string_view word;
};

// The candidates, in upper case, sorted (none: no completion); `pathWanted` when the word is a
// path, which the editor completes from the file system itself.
struct Completions {
    std::vector<std::string> words;
    bool pathWanted = false;
};

Completions completeWord(const CompletionRequest& request,
                         const std::vector<ModuleCommand>& moduleCommands);

}  // namespace orv::host

#endif  // ORV_HOST_COMPLETION_H
