// The phone app's pages in the two app stores: the download dialog shows them as codes and opens
// them. These two are the only addresses of another host that the page holds.
export const STORE_PAGES = Object.freeze({
  android: 'https://play.google.com/store/apps/details?id=com.corvalin.mobile',
  ios: 'https://apps.apple.com/app/corvalin/id0000000000',
});
