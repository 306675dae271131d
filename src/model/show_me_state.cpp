#include "model/show_me_state.hpp"
