/*
 * Finds token values in each argument after the program name and masks them in place, keeping
 * lengths.
 */
#include "client/admission_token.h"

#include "common/hidden_arguments.h"

namespace client {

void hide_admission_tokens(int argc, char** argv) {
  namespace hidden = common::hidden_arguments;
  for (int i = 1; i < argc; ++i) {
    for (const auto span : hidden::query_values(argv[i], "token")) hidden::overwrite(argv[i], span);
  }
}

}  // namespace client
