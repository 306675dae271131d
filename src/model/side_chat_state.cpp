#include "model/side_chat_state.hpp"
