// What the connection QR code last rendered. The placeholder's failure text depends on whether a
// payload has been rendered since load or since the language last changed.
let renderedPayload = '';

export const hasRenderedConnection = () => renderedPayload !== '';

export function forgetConnectionRender() {
  renderedPayload = '';
}
