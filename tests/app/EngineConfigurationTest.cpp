/*
 * Checks that engineConfiguration copies the hub endpoint, the fakeMicrophone file and speed, and
 * the CPU level from an AppConfig into an engine::EngineConfig, and maps the debug flag to the
 * engine log level. It also checks that a WhisperEngine created from that result takes its single
 * audio device from the file and sets the process-wide CPU level. An unknown level makes creation
 * fail and leaves the detected level active.
 */
#include "app/EngineConfiguration.h"

#include "base/AppConfig.h"
#include "engine/WhisperEngine.h"
#include "engine/whisper/Cpu.h"
#include "support/Printers.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

TEST(EngineConfiguration, CarriesTheEngineSettingsOfTheApplicationConfiguration) {
    AppConfig config = AppConfig::defaults();
    config.hubEndpoint = QUrl(QStringLiteral("http://127.0.0.1:8088"));
    config.fakeMicrophoneFile = QStringLiteral("/tmp/speech.wav");
    config.fakeMicrophoneSpeed = 20;
    config.cpuLevel = QStringLiteral("avx2");

    // With debug off the level is info, and the second half shows debug switching it to debug.
    config.debug = false;
    engine::EngineConfig engine = engineConfiguration(config);
    EXPECT_EQ(engine.hubEndpoint, QStringLiteral("http://127.0.0.1:8088"));
    EXPECT_EQ(engine.fakeMicrophone.file, QStringLiteral("/tmp/speech.wav"));
    EXPECT_DOUBLE_EQ(engine.fakeMicrophone.speed, 20.0);
    EXPECT_EQ(engine.cpuLevel, QStringLiteral("avx2"));
    EXPECT_EQ(engine.logLevel, engine::LogLevel::info);

    config.debug = true;
    EXPECT_EQ(engineConfiguration(config).logLevel, engine::LogLevel::debug);
}

// Empty file and level strings mean neither setting is forced on the engine.
TEST(EngineConfiguration, BuiltInDefaultsLeaveTheEngineOnItsOwnDefaults) {
    const engine::EngineConfig engine = engineConfiguration(AppConfig::defaults());
    EXPECT_EQ(engine.hubEndpoint, QStringLiteral("https://huggingface.co"));
    EXPECT_TRUE(engine.fakeMicrophone.file.isEmpty());
    EXPECT_TRUE(engine.cpuLevel.isEmpty());
}

TEST(EngineConfiguration, TheEngineTakesItsMicrophoneAndProcessorLevelFromIt) {
    AppConfig config = AppConfig::defaults();
    config.fakeMicrophoneFile = QStringLiteral("/tmp/lecture.wav");
    config.cpuLevel = QStringLiteral("generic");
    auto created = engine::WhisperEngine::create(engineConfiguration(config));
    ASSERT_TRUE(created);
    const QList<engine::AudioDevice> devices = (*created)->audioDevices();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_TRUE(devices.first().name.contains(QStringLiteral("lecture.wav")));
    EXPECT_EQ(whisper::activeCpuLevel(), whisper::CpuLevel::generic);
    // The active CPU level is process-wide, so it is put back to the detected one before later
    // checks and other tests run.
    whisper::setCpuLevel(whisper::detectedCpuLevel());

    // A level no build knows is refused rather than silently ignored.
    engine::EngineConfig unknown = engineConfiguration(AppConfig::defaults());
    unknown.cpuLevel = QStringLiteral("avx9000");
    const auto refused = engine::WhisperEngine::create(unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, engine::EngineErrorKind::invalidArgument);
    // The refused creation did not change the level that was restored above.
    EXPECT_EQ(whisper::activeCpuLevel(), whisper::detectedCpuLevel());
}

} // namespace
