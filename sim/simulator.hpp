#pragma once
// The PBX simulator: the fake PBX serving at the configured address, with a phone behind every
// endpoint (chosen by the rules) and a readable log of what happens.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "sim/fake_pbx.hpp"
#include "sim/options.hpp"
#include "sim/phones.hpp"
#include "sim/rules.hpp"

namespace sim {

class Simulator {
 public:
  // Starts serving at once, unless it cannot listen (see listenFailure).
  explicit Simulator(const Options& options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::optional<std::pair<Listener::Failure, std::string>>& listenFailure() const {
    return pbx_.listenFailure();
  }
  // Where it listens: "127.0.0.1:8088", "[::1]:8088".
  std::string address() const;
  std::uint16_t port() const { return pbx_.port(); }
  const RuleSet& rules() const { return rules_; }
  FakePbx& pbx() { return pbx_; }

 private:
  // The phones act on their channels through the fake PBX, which sends the events.
  class Board : public Switchboard {
   public:
    explicit Board(FakePbx& pbx) : pbx_(pbx) {}
    bool ringing(const std::string& id) override { return pbx_.play(&PbxModel::ring, id); }
    bool answered(const std::string& id) override { return pbx_.answer(id); }
    bool hungUp(const std::string& id, int cause) override;

   private:
    FakePbx& pbx_;
  };

  void dialling(const PbxModel::Channel& channel);

  const Options options_;
  const RuleSet rules_;
  FakePbx pbx_;
  Board board_{pbx_};
  Phones phones_;
};

}  // namespace sim
