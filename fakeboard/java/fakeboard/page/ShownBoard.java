package fakeboard.page;

import fakeboard.Panel;

/** The board the page shows: its panel, its state as the page draws it, its calls. */
record ShownBoard(Panel panel, BoardState state, RecentCalls calls) {}
