// The shipped program's entry, with the application context generated for this build.

#include "app/entry.hpp"
#include "app/generated_context.hpp"

int main(int argc, char** argv) {
    return corvane::app::run_entry(argc, argv, {.run = {.context = corvane::app::generated_context_settings()}});
}
