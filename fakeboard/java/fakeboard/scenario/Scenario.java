package fakeboard.scenario;

import java.util.List;

/**
 * A scenario file, loaded and checked: its inputs, set before its program
 * starts, and its steps in order.
 *
 * @param file the file's path as it was given
 */
public record Scenario(String file, String name, List<Step> inputs, List<Step> steps) {}
