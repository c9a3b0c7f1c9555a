/*
 * Fills in a fixed identity and one window, which keeps the WindowConfig defaults for size, colour
 * and URL.
 */
#include "main/app_context.hpp"

namespace studio {

std::expected<AppContext, std::string> build_application_context() {
  AppContext context;
  context.product_name = "Halvex Studio";
  context.identifier = "com.halvex.studio";
  context.version = STUDIO_VERSION;
  WindowConfig main;
  main.label = "main";
  main.title = "Halvex Studio";
  context.windows.push_back(main);
  return context;
}

}  // namespace studio
