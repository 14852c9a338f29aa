// Multiplies both channels by one gain: the control "Gain" in dB, whose
// factor is float(10^(dB/20)); 0 dB passes the input unchanged.
#include "DistrhoPlugin.hpp"

#include <cmath>

START_NAMESPACE_DISTRHO

class TestGain : public Plugin {
 public:
  // One parameter, no programs and no states, which is why the parameter methods can ignore their
  // index.
  TestGain() : Plugin(1, 0, 0) {}

 protected:
  const char* getLabel() const override { return "QuadfxTestGain"; }
  const char* getMaker() const override { return "quadfx tests"; }
  const char* getLicense() const override { return "ISC"; }
  uint32_t getVersion() const override { return d_version(1, 0, 0); }
  int64_t getUniqueId() const override { return d_cconst('q', 'f', 't', 'g'); }

  void initParameter(uint32_t, Parameter& parameter) override {
    parameter.hints = kParameterIsAutomatable;
    parameter.name = "Gain";
    parameter.symbol = "gain";
    parameter.unit = "dB";
    parameter.ranges.def = 0.0f;
    parameter.ranges.min = -20.0f;
    parameter.ranges.max = 20.0f;
  }
  float getParameterValue(uint32_t) const override { return gain_db_; }
  void setParameterValue(uint32_t, float value) override {
    gain_db_ = value;
    // The range of -20 to 20 dB gives factors from 0.1 to 10. Rounding the factor to float before
    // multiplying can put a sample a float step away from wav_tool compare, which multiplies in
    // double and rounds once.
    factor_ = static_cast<float>(std::pow(10.0, value / 20.0));
  }

  void run(const float** inputs, float** outputs, uint32_t frames) override {
    // The channel count must match DISTRHO_PLUGIN_NUM_INPUTS and DISTRHO_PLUGIN_NUM_OUTPUTS.
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t i = 0; i < frames; ++i) outputs[c][i] = inputs[c][i] * factor_;
  }

 private:
  float gain_db_ = 0.0f;
  // Agrees with gain_db_ and the declared default, so audio passes unchanged before the first
  // setParameterValue.
  float factor_ = 1.0f;
};

Plugin* createPlugin() { return new TestGain(); }

END_NAMESPACE_DISTRHO
