// The page addresses the screens link to, and the route patterns that read them back.

/** The Computer page of one computer, with its optional tab. */
export const COMPUTER_ROUTE = "/computers/:id/:tab?";

/** The address of `deviceId`'s Computer page. */
export const computerPage = (deviceId: string) => `/computers/${encodeURIComponent(deviceId)}`;
