#include "model/project_views.hpp"
