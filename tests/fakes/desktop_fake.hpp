/*
 * A windowless desktop. Window actions append short names to calls, and emit appends the event
 * name and payload joined by a space to events. Posted tasks run at once on the calling thread,
 * and dialogs call their callback before returning.
 */
#pragma once
// A desktop without a window: records the window actions and opener calls, answers dialogs at once with a
// scripted choice, and runs posted work inline.
#include "platform/desktop/desktop.hpp"

#include <string>
#include <vector>

namespace mz::fakes {

class FakeDesktop final : public desktop::Desktop {
public:
    void show_main() override { calls.push_back("show"); }
    void hide_main() override { calls.push_back("hide"); }
    void focus_main() override { calls.push_back("focus"); }
    // Always answers visible and not maximized, whatever show, hide or maximize calls came before.
    bool main_visible() override { return true; }
    void minimize_main() override { calls.push_back("minimize"); }
    void toggle_maximize_main() override { calls.push_back("toggle_maximize"); }
    bool main_maximized() override { return false; }
    void close_main() override { calls.push_back("close"); }
    void start_dragging_main() override { calls.push_back("drag"); }
    void emit(std::string_view event, std::string payload) override { events.push_back(std::string(event) + " " + payload); }
    void post(std::function<void()> task) override { task(); }
    std::string media_base_url() override { return "http://127.0.0.1:5000/token"; }
    // picked defaults to a path and saved to nullopt, so a folder pick succeeds and a save is
    // cancelled unless the test changes them. Unlike save_file, pick_folder is not recorded in
    // calls.
    void pick_folder(std::string, std::function<void(std::optional<std::string>)> done) override { done(picked); }
    void save_file(std::string, std::string name, std::function<void(std::optional<std::string>)> done) override
    {
        calls.push_back("save:" + name);
        done(saved);
    }
    bool open_url(const std::string& url) override
    {
        calls.push_back("open:" + url);
        return true;
    }
    void quit() override { }

    std::optional<std::string> picked = std::string("/picked");
    std::optional<std::string> saved;
    std::vector<std::string> calls;
    std::vector<std::string> events;
};

} // namespace mz::fakes
