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
    explicit Board(Simulator& sim) : sim_(sim), pbx_(sim.pbx_) {}
    bool ringing(const std::string& id) override { return pbx_.play(&PbxModel::ring, id); }
    bool answered(const std::string& id) override { return pbx_.answer(id); }
    bool hungUp(const std::string& id, int cause) override;
    Transfer transfer(const std::string& id, const std::string& exten) override {
      return sim_.transfer(id, exten);
    }

   private:
    Simulator& sim_;
    FakePbx& pbx_;
  };

  void dialling(const PbxModel::Channel& channel);
  // A channel transfers itself to exten: the Local channel that the PBX puts in its place gets a
  // phone chosen by the rules for PJSIP/<exten>, as its dialplan would dial; an extension whose
  // rule is unknown does not exist, and the transfer is refused with nothing created.
  Switchboard::Transfer transfer(const std::string& channelId, const std::string& exten);

  const Options options_;
  const RuleSet rules_;
  FakePbx pbx_;
  Board board_{*this};
  Phones phones_;
};

}  // namespace sim
