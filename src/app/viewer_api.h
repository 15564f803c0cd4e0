// ViewerApi: the bridge object of viewer and popout windows. A slim proxy: most rows
// forward to the one main Api, so every window works on the same library, AI
// manager and lobby; a few rows belong to the viewer alone. Keeps no other state.
#pragma once

#include <string>
#include <vector>

#include "bridge/catalogue.h"

namespace karvelt {

class Api;

class ViewerApi : public BridgeObject, public std::enable_shared_from_this<ViewerApi> {
 public:
  explicit ViewerApi(Api& main);

  const Catalogue& catalogue() const override { return catalogue_; }
  std::string bridge_name() const override { return "ViewerApi"; }
  Api& main() { return main_; }

 private:
  void build_catalogue();
  // A row that calls the main operation of the same name with the same arguments.
  void forward(const std::string& name, std::vector<Param> params);

  Api& main_;
  Catalogue catalogue_;
};

}  // namespace karvelt
