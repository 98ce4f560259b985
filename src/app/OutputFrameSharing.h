#pragma once
#include <memory>

#include "outputs/OffscreenOutput.h"
#include "ui/OutputFrameMirror.h"
#include "ui/SceneViewScheduler.h"

namespace larkspire {

// Lets the scene views of `scheduler` that show what `output` shows (its scene through its camera
// node) paint the output's frames while it renders: a mirror observes the output's frames and the
// scheduler asks it which views it serves. The mirror holds the output weakly; the output holds the
// mirror (through its observer) for the frames in flight. Main thread.
std::shared_ptr<ui::OutputFrameMirror> shareOutputFrames(const std::shared_ptr<OffscreenOutput>& output,
                                                         ui::SceneViewScheduler& scheduler);

}  // namespace larkspire
