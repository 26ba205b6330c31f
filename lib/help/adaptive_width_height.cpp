#include "adaptive_width_height.h"

namespace korvel {

namespace {
constexpr double designWidth = 430.0;
constexpr double designHeight = 926.0;
} // namespace

double adaptiveWidth(double viewWidth, double value)
{
    return value / designWidth * viewWidth;
}

double adaptiveHeight(double viewHeight, double value)
{
    return value / designHeight * viewHeight;
}

} // namespace korvel
