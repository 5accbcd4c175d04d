#pragma once

#include <asio/awaitable.hpp>
#include <optional>

#include "Json.h"
#include "ServiceRequest.h"

namespace phonesim {

// The operations of one device service on one connection (after the hello). Handlers throw
// ServiceError for an error reply.
class ServiceHandler {
 public:
  struct Outcome {
    std::optional<Json> result;  // the reply's "result"; nullopt: the request is not answered
    bool closeAfter = false;     // end the connection once the reply is written
  };

  virtual ~ServiceHandler() = default;
  virtual asio::awaitable<Outcome> handle(const ServiceRequest& request) = 0;
  // The connection is gone; release what the service holds (not called at process teardown).
  virtual void closed() {}
};

}  // namespace phonesim
