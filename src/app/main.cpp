// The shipped program's entry, with the application context generated for this build.

#include "app/entry.hpp"
#include "app/generated_context.hpp"

int main(int argc, char** argv) {
    corvane::app::EntryOptions options;
    options.run.context = corvane::app::generated_context_settings();
    return corvane::app::run_entry(argc, argv, options);
}
